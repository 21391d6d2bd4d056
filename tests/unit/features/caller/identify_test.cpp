/*
 * Checks how identify_caller turns a request, the peer's process id and a set of probes into
 * either an identity or a refusal with its exact message. A World stands in for the machine: its
 * fields are the process tree, the live sessions and the host's answers, and its probe reads them
 * at the time of each call. Tests therefore change a field between two requests to replay a
 * process ending or a pane moving. The World's registry persists across requests, so a token from
 * an initialize can be used, refused or revoked by the calls after it.
 */
#include "features/caller/identify.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ondrel;

namespace {

// A process tree and session table of our own making.
struct World {
  // Child to parent. A process without an entry has no known parent, which ends a walk upwards.
  std::map<uint32_t, uint32_t> parent;
  // A session missing here has no live process on this machine.
  std::map<std::string, uint32_t> session_pid;
  // Empty means that the connection did not arrive over a host's channel.
  std::optional<std::string> channel_host;
  // What the host answers for a proof's socket name, and the names asked.
  std::function<std::expected<HostProcess, std::string>(std::string_view)> host_answer;
  std::vector<std::string> asked;
  CallerRegistry registry;

  // The lambdas hold this, not copies of the fields. Later changes to the World show through a
  // probe made earlier, and the probe must not outlive the World.
  CallerProbe probe() {
    CallerProbe p;
    p.session_process = [this](std::string_view s) -> std::optional<uint32_t> {
      auto it = session_pid.find(std::string(s));
      if (it == session_pid.end()) return std::nullopt;
      return it->second;
    };
    p.parent_pid = [this](uint32_t pid) -> std::optional<uint32_t> {
      auto it = parent.find(pid);
      if (it == parent.end()) return std::nullopt;
      return it->second;
    };
    // The process id is ignored: while channel_host is set, each connection counts as coming over
    // that host's channel.
    p.host_of_channel_process = [this](uint32_t) { return channel_host; };
    p.check_proof_on_host = [this](std::string_view, std::string_view,
                                   std::string_view name) -> std::expected<HostProcess, std::string> {
      // Recorded before the answer is chosen, so refused checks are listed too, and a test can
      // tell whether the host was asked at all.
      asked.emplace_back(name);
      if (!host_answer) return std::unexpected(std::string("no host"));
      return host_answer(name);
    };
    return p;
  }
  CallerVerdict ask(CallerRequest req, std::optional<uint32_t> peer) {
    return identify_caller(req, peer, probe(), registry);
  }
};

CallerRequest initialize(std::string session, bool queen = false) {
  CallerRequest r;
  r.session_header = std::move(session);
  r.initialize = true;
  r.queen_endpoint = queen;
  return r;
}

// Names no session, because the token alone identifies it. With tools_call false the request
// stands for one that is not a tool call, such as a listing.
CallerRequest call_with(std::string token, bool tools_call = true) {
  CallerRequest r;
  r.token = std::move(token);
  r.tools_call = tools_call;
  return r;
}

// Returns a reference into the verdict, so a caller that keeps it must keep the verdict in a
// variable as well. For an accepted verdict it gives a fixed placeholder, so a failed comparison
// shows "(accepted)" instead of throwing.
const CallerRefusal& refusal(const CallerVerdict& v) {
  static const CallerRefusal none{"(accepted)", "", {}, {}, false};
  const auto* r = std::get_if<CallerRefusal>(&v);
  return r ? *r : none;
}

}  // namespace

TEST(IdentifyCaller, AnAgentNamingNoSessionIsAnOutsideAgentWithoutAToken) {
  World w;
  auto v = w.ask(initialize(""), 77);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(v));
  const auto& id = std::get<CallerIdentity>(v);
  EXPECT_EQ(id.kind, CallerKind::external);
  EXPECT_FALSE(id.token);
  EXPECT_EQ(id.pid, 77u);
  // A call with neither token nor session is treated like the initialize above: an outside agent,
  // not an error.
  EXPECT_EQ(std::get<CallerIdentity>(w.ask(call_with(""), 77)).kind, CallerKind::external);
  // The queen endpoint has no such fallback; there a session must be named.
  EXPECT_EQ(refusal(w.ask(initialize("", true), 77)).message,
            "This connection names no session: the app did not start it as a Rovur conversation.");
}

TEST(IdentifyCaller, RefusesSessionsItDidNotEquipOrThatNameTheWrongEndpoint) {
  World w;
  w.registry.equip_session("ab-12", CallerKind::worker);
  // The World has no live process for any session, so the order of the checks shows: form of the
  // name first, then whether it was equipped, then its role, and the live process last. ab-12 at
  // the queen endpoint is therefore refused for its role.
  struct Case {
    CallerRequest req;
    std::string message;
  } cases[] = {
      {initialize(std::string(65, 'a')), "This connection names no valid session."},
      {initialize("ab_12"), "This connection names no valid session."},
      {initialize("cd"), "Session cd is not one this app equipped with the cloud's tools."},
      {initialize("ab-12", true), "Session ab-12 is a worker of this app, not a queen."},
      {initialize("ab-12"), "Session ab-12 has no live process on this machine."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(w.ask(c.req, 5)).message, c.message);

  // Neither an initialize nor a token: naming an equipped session is not enough to act as it.
  CallerRequest named;
  named.session_header = "ab-12";
  EXPECT_EQ(refusal(w.ask(named, 5)).message,
            "This connection names session ab-12 but carries no token: the app gives one only in the answer to that "
            "session's own initialize.");
}

TEST(IdentifyCaller, ALeadTokenStandsAloneAndMustBeTheOneIssued) {
  World w;
  const std::string lead = std::string(kLeadTokenPrefix) + "-0123456789";
  auto probe = w.probe();
  // The probe hands over a hash, so identify_caller has to hash the presented token to compare the
  // two.
  probe.lead_token_hash = [&] { return std::optional<std::string>(sha256_hex(lead)); };
  CallerRequest r;
  // The spaces around the token must be trimmed before hashing, or the hashes would differ.
  r.lead = "  " + lead + " ";
  auto ok = identify_caller(r, 9, probe, w.registry);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(ok));
  EXPECT_EQ(std::get<CallerIdentity>(ok).kind, CallerKind::lead);

  const std::string wrong =
      "This connection's Lead token is not the one the person issued, or it was revoked. Only the person can issue a "
      "new one (Settings \u203a Lead token).";
  CallerRequest both = r;
  both.session_header = "ab";
  EXPECT_EQ(refusal(identify_caller(both, 9, probe, w.registry)).message,
            "A Lead token stands alone: this connection also names a session or carries a session's token.");
  CallerRequest queen = r;
  queen.queen_endpoint = true;
  EXPECT_EQ(refusal(identify_caller(queen, 9, probe, w.registry)).message,
            "A Lead token is for the agent endpoint, not for a Rovur conversation's.");
  // Too short, far too long, and one character off. They share one message, so the answer does not
  // tell which check failed.
  for (std::string bad : {lead.substr(0, 10), lead + std::string(200, 'x'), lead + "x"}) {
    CallerRequest b;
    b.lead = bad;
    EXPECT_EQ(refusal(identify_caller(b, 9, probe, w.registry)).message, wrong) << bad.size();
  }
  // Without a store (none issued) every Lead token is refused.
  EXPECT_EQ(refusal(w.ask(r, 9)).message, wrong);
}

TEST(IdentifyCaller, ASessionsTokenIsBoundToItsProcessAndItsDescendants) {
  World w;
  w.registry.equip_session("ab", CallerKind::worker);
  w.session_pid["ab"] = 100;
  // 102 descends from 101 and that from 100, the session's process. 300 hangs off 1 and so lies
  // outside the session.
  w.parent = {{101, 100}, {102, 101}, {300, 1}};
  // The peer is two steps below the session's process; the identity reports the peer's own id,
  // 102, not the session's 100.
  auto v = w.ask(initialize("ab"), 102);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(v)) << refusal(v).message;
  const std::string token = *std::get<CallerIdentity>(v).token;
  EXPECT_EQ(std::get<CallerIdentity>(v).pid, 102u);
  EXPECT_EQ(refusal(w.ask(initialize("ab"), 300)).message,
            "This connection names session ab, but its process (300) is not that session's.");
  EXPECT_EQ(refusal(w.ask(initialize("ab"), std::nullopt)).message, "The process of this connection is unknown.");

  // Listing needs no process check; a call does.
  EXPECT_TRUE(std::holds_alternative<CallerIdentity>(w.ask(call_with(token, false), 300)));
  EXPECT_EQ(refusal(w.ask(call_with(token), 300)).message,
            "This connection carries the token of session ab, but its process (300) is not that session's.");
  auto ok = w.ask(call_with(token), 101);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(ok));
  EXPECT_EQ(std::get<CallerIdentity>(ok).session, "ab");
  EXPECT_EQ(std::get<CallerIdentity>(ok).kind, CallerKind::worker);

  // A header may accompany a token, but then it has to name the token's own session.
  CallerRequest other = call_with(token);
  other.session_header = "cd";
  EXPECT_EQ(refusal(w.ask(other, 101)).message, "This connection names session cd but belongs to session ab.");
  CallerRequest queen = call_with(token);
  queen.queen_endpoint = true;
  EXPECT_EQ(refusal(w.ask(queen, 101)).message, "This connection's token is for another endpoint.");

  // Over a host's channel a local token is refused and stays valid.
  w.channel_host = "build";
  EXPECT_EQ(refusal(w.ask(call_with(token), 101)).message,
            "This token belongs to a session on this machine, not to one on a host.");
  // Process 101 is here the local end of the channel, not the caller, so the refusal's text gives
  // the host and an unknown pid. The token survives this refusal, as the calls after the reset
  // depend on it.
  auto over_host = w.ask(call_with(token), 101);
  EXPECT_EQ(refusal(over_host).process_text, "pid unknown (host build)");
  w.channel_host.reset();

  // The session's process was replaced: the token is revoked.
  w.session_pid["ab"] = 200;
  // The verdict stays in a variable because gone refers into it.
  auto gone_verdict = w.ask(call_with(token), 101);
  const auto& gone = refusal(gone_verdict);
  EXPECT_EQ(gone.message, "Session ab's process has ended; its token is revoked.");
  EXPECT_TRUE(gone.start_again);
  // The same request gets another message now: the previous refusal removed the token from the
  // registry, so it is simply unknown.
  auto unknown_verdict = w.ask(call_with(token), 101);
  const auto& unknown = refusal(unknown_verdict);
  EXPECT_EQ(unknown.message,
            "This connection's token is not one the app gave out, or its session has ended. Start the connection "
            "again.");
  EXPECT_TRUE(unknown.start_again);
}

TEST(IdentifyCaller, LooksAtMost64ProcessesUp) {
  World w;
  // A straight chain from 1064 down to 1000. The walk from 1063 reaches 1000 as the 64th process
  // looked at, counting 1063 itself; from 1064 it would be the 65th, so the search gives up before
  // it.
  for (uint32_t p = 1001; p <= 1064; ++p) w.parent[p] = p - 1;
  auto probe = w.probe();
  EXPECT_TRUE(is_process_or_descendant(1063, 1000, probe));
  EXPECT_FALSE(is_process_or_descendant(1064, 1000, probe));
  // The real process table: we descend from our parent.
  EXPECT_TRUE(is_process_or_descendant(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getppid()), {}));
}

TEST(IdentifyCaller, AHostSessionProvesEachCallByItsSocketInItsPane) {
  World w;
  w.registry.equip_session("ab", CallerKind::worker);
  w.channel_host = "build";
  const std::string proof(64, 'c');
  // The first number is the caller's process on the host, the second its pane. The token is tied
  // to the pane.
  w.host_answer = [](std::string_view) -> std::expected<HostProcess, std::string> { return HostProcess{4242, 77}; };

  // The initialize without a proof is refused; with one the host names the
  // process and its pane, and the token is bound to that pane.
  CallerRequest init = initialize("ab");
  init.body = R"({"method":"initialize"})";
  EXPECT_EQ(refusal(w.ask(init, 900)).message, "This call from a host carries no proof of its process.");
  init.proof = proof;
  auto v = w.ask(init, 900);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(v)) << refusal(v).message;
  const auto& who = std::get<CallerIdentity>(v);
  // The id comes from the host's answer; 900 is the local peer passed to ask.
  EXPECT_EQ(who.pid, 4242u);
  EXPECT_EQ(who.pid_source, "host");
  // The socket's name binds the proof to this very body.
  ASSERT_EQ(w.asked.size(), 1u);
  // The body's hash goes into the name, so the same proof sent with another body leads to another
  // name, which the caller's socket does not carry.
  EXPECT_EQ(w.asked[0], sha256_hex(proof + sha256_hex(init.body)));
  const std::string token = *who.token;
  EXPECT_EQ(refusal(w.ask(init, 900)).message, "This call's proof was used already.");

  struct Case {
    const char* name;
    std::optional<std::string> channel;
    std::string proof;
    std::string message;
    bool start_again;
  };
  // Shared by the first two cases and by the proven call after the table. Those cases are refused
  // for their channel and must leave it unused, or the later call would fail as a repeat.
  const std::string later(64, 'd');
  const Case cases[] = {
      {"over no channel", std::nullopt, later,
       "This token belongs to a session on build, but the call did not come over that host's channel (it "
       "reconnected, or the call took another route). Retry the call; if it fails again, start the connection again "
       "so the app gives a token over build's channel.",
       false},
      {"over another host's channel", "other", later, "", false},
      {"with no proof", "build", "", "This call from a host carries no proof of its process.", false},
      {"with a used proof", "build", proof, "This call's proof was used already.", false},
  };
  for (const auto& c : cases) {
    w.channel_host = c.channel;
    CallerRequest call = call_with(token);
    call.proof = c.proof;
    auto got = w.ask(call, 900);
    ASSERT_TRUE(std::holds_alternative<CallerRefusal>(got)) << c.name;
    // An empty message means that the wording is left open; the refusal itself and start_again are
    // still checked.
    if (!c.message.empty()) {
      EXPECT_EQ(refusal(got).message, c.message) << c.name;
    }
    // None of these refusals asks for a new connection: the token stays valid and a retry with a
    // fresh proof over the right channel can succeed.
    EXPECT_EQ(refusal(got).start_again, c.start_again) << c.name;
  }

  // A proven call goes through; a refused host check costs the proof nothing.
  w.channel_host = "build";
  CallerRequest call = call_with(token);
  call.proof = later;
  // The host says no this time. The same proof is sent again below and accepted, so a proof is
  // spent by a successful check, not by an attempt.
  w.host_answer = [](std::string_view) -> std::expected<HostProcess, std::string> {
    return std::unexpected(std::string("The host refused this connection's process: not in the pane"));
  };
  EXPECT_EQ(refusal(w.ask(call, 900)).message, "The host refused this connection's process: not in the pane");
  w.host_answer = [](std::string_view) -> std::expected<HostProcess, std::string> { return HostProcess{4243, 77}; };
  auto ok = w.ask(call, 900);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(ok)) << refusal(ok).message;
  // The process differs from the 4242 of the initialize while the pane is still 77, so a session
  // may call from several processes of its pane.
  EXPECT_EQ(std::get<CallerIdentity>(ok).pid, 4243u);

  // Another pane (the session was started again there): the token goes.
  w.host_answer = [](std::string_view) -> std::expected<HostProcess, std::string> { return HostProcess{5000, 78}; };
  // A fresh proof is needed, since the call above used up the previous one and would be refused
  // before the pane is compared.
  call.proof = std::string(64, 'e');
  auto moved = w.ask(call, 900);
  EXPECT_EQ(refusal(moved).message,
            "Session ab's pane on build is not the one its token was given to; the token is revoked.");
  EXPECT_TRUE(refusal(moved).start_again);
  // The token is gone from the registry as well, so going back to the old pane would not revive
  // it.
  EXPECT_FALSE(w.registry.find_token(token));
}

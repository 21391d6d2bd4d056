#include "features/caller/identify.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace ondrel;

namespace {

// A process tree and session table of our own making.
struct World {
  std::map<uint32_t, uint32_t> parent;
  std::map<std::string, uint32_t> session_pid;
  std::optional<std::string> channel_host;
  CallerRegistry registry;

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
    p.host_of_channel_process = [this](uint32_t) { return channel_host; };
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

CallerRequest call_with(std::string token, bool tools_call = true) {
  CallerRequest r;
  r.token = std::move(token);
  r.tools_call = tools_call;
  return r;
}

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
  EXPECT_EQ(std::get<CallerIdentity>(w.ask(call_with(""), 77)).kind, CallerKind::external);
  EXPECT_EQ(refusal(w.ask(initialize("", true), 77)).message,
            "This connection names no session: the app did not start it as a Rovur conversation.");
}

TEST(IdentifyCaller, RefusesSessionsItDidNotEquipOrThatNameTheWrongEndpoint) {
  World w;
  w.registry.equip_session("ab-12", CallerKind::worker);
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
  probe.lead_token_hash = [&] { return std::optional<std::string>(sha256_hex(lead)); };
  CallerRequest r;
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
  w.parent = {{101, 100}, {102, 101}, {300, 1}};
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
  auto over_host = w.ask(call_with(token), 101);
  EXPECT_EQ(refusal(over_host).process_text, "pid unknown (host build)");
  w.channel_host.reset();

  // The session's process was replaced: the token is revoked.
  w.session_pid["ab"] = 200;
  auto gone_verdict = w.ask(call_with(token), 101);
  const auto& gone = refusal(gone_verdict);
  EXPECT_EQ(gone.message, "Session ab's process has ended; its token is revoked.");
  EXPECT_TRUE(gone.start_again);
  auto unknown_verdict = w.ask(call_with(token), 101);
  const auto& unknown = refusal(unknown_verdict);
  EXPECT_EQ(unknown.message,
            "This connection's token is not one the app gave out, or its session has ended. Start the connection "
            "again.");
  EXPECT_TRUE(unknown.start_again);
}

TEST(IdentifyCaller, LooksAtMost64ProcessesUp) {
  World w;
  for (uint32_t p = 1001; p <= 1064; ++p) w.parent[p] = p - 1;
  auto probe = w.probe();
  EXPECT_TRUE(is_process_or_descendant(1063, 1000, probe));
  EXPECT_FALSE(is_process_or_descendant(1064, 1000, probe));
  // The real process table: we descend from our parent.
  EXPECT_TRUE(is_process_or_descendant(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getppid()), {}));
}

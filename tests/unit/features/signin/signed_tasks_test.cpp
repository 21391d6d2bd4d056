// Signed task proposals and the signed turn-on of task pickup: a scripted
// service builds the statement with its own writer (nlohmann's sorted
// objects), and every check, refusal and answer reads as the person sees it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>

#include "features/companion/client/launch_key.hpp"
#include "features/companion/client/service.hpp"
#include "features/signin/connect_keys.hpp"
#include "features/signin/pickup_optin.hpp"
#include "features/signin/task_propose.hpp"
#include "support/companion_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::signin {
namespace {

using device_keys::b64url_encode;
using device_keys::DeviceKey;
using Sorted = nlohmann::json;

// The fakes hand out these two ids and the checks rebuild signed text from them. The instance id
// has dashes and the vault id is 32 lower-case hex digits without any; the pickup cases below
// refuse the same vault id in upper case.
const std::string kInstance = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a";
const std::string kVault = "5f0e6c1d2b3a49587f6e5d4c3b2a1908";
// A fixed clock: it is the default signing time and also what now_secs returns, so the limits of
// the time window can be checked to the second whatever the real time is.
constexpr int64_t kNow = 1'780'000'000;

// Builds a key from 32 equal bytes through the same parser that reads stored keys. The same fill
// gives the same key, so a check can call this again instead of keeping the key. Proposals use 7
// and the turn-on uses 9, so a signature made with the wrong one of the two does not verify.
DeviceKey test_key(uint8_t fill = 7) {
  return *device_keys::parse_stored_key(b64url_encode(std::string(32, static_cast<char>(fill))));
}

// True when the text decodes to a signature by this key over exactly these message bytes. The size
// is compared with 64 first because libsodium takes a bare pointer and reads 64 bytes from it; a
// shorter string would be read past its end.
bool verifies(const DeviceKey& key, const std::string& message, const std::string& sig_b64) {
  auto sig = device_keys::b64url_decode(sig_b64);
  return sig && sig->size() == 64 &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.public_key().data()) == 0;
}

// Writes the time in UTC with whole seconds and a closing Z. The text is 20 characters plus the
// terminator, so it fits the 32-byte buffer.
std::string rfc3339(int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Wraps a document as a reply from the service. The contract field is appended last, which is why
// it closes the document in the exact text compared further down. With ok false the reply still
// has a body, as a refusal with a reason does.
ServiceReply answer(Json doc, bool ok = true) {
  doc["contract"] = "local-read/1";
  return ServiceReply::answered({doc.dump(), ok});
}

// Plays the service for both steps of a proposal. The prepare step turns the posted words into a
// statement and returns it in two encodings; the other step answers with change 12. The hooks let
// a case spoil one stage and leave the rest valid.
struct FakeProposeService : ProposeService {
  int64_t signed_at = kNow;
  // Runs on the statement before either encoding is made, so the signing input and the body still
  // agree with each other. What gives the change away is the comparison with the words the person
  // typed.
  std::function<void(Sorted&)> tamper;
  // Copied over the prepared document last, so a case can replace a field such as project_root or
  // add one such as key_id_expected without touching the statement.
  Json prepare_extra = Json::object();
  std::optional<ServiceReply> prepare_reply, propose_reply;
  std::vector<std::pair<std::string, Json>> posts;
  // The exact bytes that the signature must cover, kept from the latest prepared statement. It
  // stays empty when prepare_reply is set, since that returns before the statement is built.
  std::string input;

  ServiceReply post_route(std::string_view kind, const Json& body) override {
    // Recorded before a reply is chosen, so exchanges that fail or are refused are counted too.
    posts.emplace_back(std::string(kind), body);
    if (kind == "tasks.propose.prepare") {
      if (prepare_reply) return *prepare_reply;
      // The sorted type writes keys in alphabetical order whatever the order here, so the dump is
      // one fixed text for given values. The default Json keeps the order of insertion and would
      // give other bytes to sign.
      Sorted st{{"schema", "ondrel.cloud.task-propose/v1"},
                {"title", body["title"]},
                {"acceptance", body["acceptance"]},
                {"origin", {{"kind", "person"}}},
                {"session_ref", "ondrel-code"},
                {"signed_at", rfc3339(signed_at)},
                {"instance_id", kInstance},
                {"vault_id", kVault}};
      // A proposal without a goal has no goal key at all, neither null nor an empty string.
      if (body.contains("goal")) st["goal"] = body["goal"];
      if (tamper) tamper(st);
      // The body that is sent back lacks the two ids, while the signing input keeps them. A client
      // has to treat the two texts as different and cannot sign the body in place of the input.
      Sorted short_st = st;
      short_st.erase("instance_id");
      short_st.erase("vault_id");
      input = std::string(kProposeDomain) + st.dump();
      Json doc{{"kind", "tasks.propose.prepare"},
               {"signed", true},
               {"project_root", body["project_root"]},
               {"vault_id", kVault},
               {"instance_id", kInstance},
               {"signing_input_b64", b64url_encode(input)},
               {"body_b64", b64url_encode(short_st.dump())}};
      for (auto& [k, v] : prepare_extra.items()) doc[k] = v;
      return answer(doc);
    }
    if (propose_reply) return *propose_reply;
    return answer({{"kind", "tasks.propose"}, {"change", {{"number", 12}, {"state", "open"}}}});
  }
  std::optional<std::string> instance_id() override { return kInstance; }
  int64_t now_secs() override { return kNow; }
};

// Loads the same key each time and counts the two calls that change what is remembered. A noted
// count of 0 shows that the flow stopped before it recorded a signature.
struct FakeProposeKeys : ProposeKeys {
  int noted = 0, forgot = 0;
  std::expected<DeviceKey, std::string> load_key() override { return test_key(); }
  void note_signed(std::string_view) override { ++noted; }
  void forget_binding() override { ++forgot; }
};

// The default words pass every check, so a case changes just the part it is about.
Json propose(FakeProposeService& s, FakeProposeKeys& k, std::string title = "Fix the login page",
             std::optional<std::string> goal = std::nullopt, std::string acceptance = "It loads.") {
  return propose_task_signed(s, k, "/work/app", title, goal, acceptance);
}

TEST(TaskProposeSigned, ASignedProposalGoesBackWithAVerifiableSignature) {
  FakeProposeService s;
  FakeProposeKeys k;
  // Line breaks are removed, not turned into spaces, so "Fix the\nlogin page" becomes "Fix
  // thelogin page" and "It\r\nloads." becomes "Itloads.". The goal is blank after trimming and is
  // left out of the request.
  Json a = propose(s, k, "  Fix the\nlogin page  ", "   ", "It\r\nloads.");
  ASSERT_EQ(a.value("ok", Json()), Json(true)) << a.dump();
  EXPECT_EQ(a["signed"], true);
  EXPECT_EQ(a["doc"]["change"]["number"], 12);
  ASSERT_EQ(s.posts.size(), 2u);
  const Json& prep = s.posts[0].second;
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(prep.dump(), R"({"project_root":"/work/app","title":"Fix thelogin page","acceptance":"Itloads."})");
  const Json& sent = s.posts[1].second;
  // The second request carries the prepared body and not the title or acceptance again, so what is
  // proposed is the text that was signed.
  std::vector<std::string> keys;
  for (auto& [kk, v] : sent.items()) keys.push_back(kk);
  EXPECT_EQ(keys, (std::vector<std::string>{"project_root", "body_b64", "task_signature", "key_id"}));
  // Checked against the service's own signing input, ids included, although the body sent beside
  // the signature has no ids.
  EXPECT_TRUE(verifies(test_key(), s.input, sent["task_signature"]));
  EXPECT_EQ(sent["key_id"], test_key().key_id());
  EXPECT_EQ(k.noted, 1);
}

TEST(TaskProposeSigned, ATitleIsSentAsItsCutAndSignedTrimmed) {
  // 179 letters, a space, then more: the cut ends in a space and keeps it;
  // the statement holds the title trimmed.
  std::string title = std::string(179, 'a') + " " + std::string(30, 'b');
  // Trimming comes before the cut: 179 letters and the space make 180 characters, and the space
  // that is now last is not trimmed again.
  EXPECT_EQ(clean_text(title, 180), std::string(179, 'a') + " ");
  FakeProposeService s;
  FakeProposeKeys k;
  // The statement holds 179 letters where the request held 180 characters. It is accepted because
  // the comparison uses the trimmed title; comparing with the request as sent would refuse an
  // honest statement.
  s.tamper = [](Sorted& st) { st["title"] = std::string(179, 'a'); };
  Json a = propose(s, k, title);
  EXPECT_EQ(a.value("ok", Json()), Json(true)) << a.dump();
  EXPECT_EQ(s.posts[0].second["title"], std::string(179, 'a') + " ");
  EXPECT_EQ(clean_text("\x01\x02  ", 180), "");
  // The limit counts characters, not bytes: the five that are kept take six bytes in UTF-8, and a
  // cut by bytes would lose the last letter.
  EXPECT_EQ(clean_text("h\u00e9llo w\u00f6rld", 5), "h\u00e9llo");
  EXPECT_EQ(clean_text(std::string(1999, 'g') + " tail", 2000), std::string(1999, 'g') + " ");
}

TEST(TaskProposeSigned, APreparedDocumentThatIsNoObjectSendsTheProposalUnsigned) {
  // Each body parses as JSON and arrives with a good status, so a check for valid JSON alone would
  // let it through to code that looks up fields.
  for (const char* body : {"null", "[]", "[1]", "\"x\"", "5"}) {
    SCOPED_TRACE(body);
    FakeProposeService s;
    FakeProposeKeys k;
    s.prepare_reply = ServiceReply::answered({body, true});
    Json a = propose(s, k);
    EXPECT_EQ(a.value("ok", Json()), Json(true)) << a.dump();
    EXPECT_EQ(a["signed"], false);
    EXPECT_EQ(a["reason"], "not_offered");
    ASSERT_EQ(s.posts.size(), 2u);
    EXPECT_EQ(s.posts[1].first, "tasks.propose");
    // The unsigned proposal repeats the first request unchanged, with the person's words in clear
    // and no signature fields.
    EXPECT_EQ(s.posts[1].second, s.posts[0].second);
    EXPECT_EQ(k.noted, 0);
  }
}

TEST(TaskProposeSigned, RefusalsBeforeAndAfterThePreparation) {
  // One way a proposal can stop. The title is what the person typed, setup spoils the service, and
  // error_start is the beginning of the sentence shown; an empty one accepts any sentence.
  struct Case {
    const char* name;
    std::function<void(FakeProposeService&)> setup;
    std::string title;
    std::string code, error_start;
  };
  const std::string not_mine(kNotTheOneYouWrote);
  // The stale and ahead rows lie one second outside the window, at 181 seconds back and 61
  // forward. The padded title shows that the statement must hold the trimmed title exactly, since
  // spaces added by the service are refused. An extra key is refused even when all the known ones
  // match.
  const Case cases[] = {
      {"short title", {}, "Fix", "invalid_argument", "A task needs a title"},
      {"not offered", [](auto& s) { s.prepare_reply = ServiceReply::none(); }, "Fix the login page", "not_offered", ""},
      {"no answer", [](auto& s) { s.prepare_reply = ServiceReply::failed("x"); }, "Fix the login page", "unknown",
       "Ondrel did not answer"},
      {"tampered title", [](auto& s) { s.tamper = [](Sorted& st) { st["title"] = "Delete everything"; }; },
       "Fix the login page", "signing_refused", not_mine},
      {"padded title", [](auto& s) { s.tamper = [](Sorted& st) { st["title"] = "  Fix the login page  "; }; },
       "Fix the login page", "signing_refused", not_mine},
      {"extra key", [](auto& s) { s.tamper = [](Sorted& st) { st["priority"] = "high"; }; }, "Fix the login page",
       "signing_refused", not_mine},
      {"stale", [](auto& s) { s.signed_at = kNow - 181; }, "Fix the login page", "signing_refused",
       "Ondrel set this task up with a time"},
      {"ahead", [](auto& s) { s.signed_at = kNow + 61; }, "Fix the login page", "signing_refused",
       "Ondrel set this task up with a time"},
      {"other project", [](auto& s) { s.prepare_extra = {{"project_root", "/elsewhere"}}; }, "Fix the login page",
       "signing_refused", not_mine},
      {"other key", [](auto& s) { s.prepare_extra = {{"key_id_expected", "0123456789abcdef"}}; }, "Fix the login page",
       "signature_invalid", "Your team knows another task proposal key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProposeService s;
    FakeProposeKeys k;
    // The first row has no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(s);
    Json a = propose(s, k, c.title);
    EXPECT_EQ(a.value("ok", Json()), Json(false));
    EXPECT_EQ(a.value("code", ""), c.code);
    EXPECT_TRUE(a.value("error", "").starts_with(c.error_start)) << a.dump();
    // No refusal in the table records a signature, whichever step it came from.
    EXPECT_EQ(k.noted, 0);
  }
  // The window's ends are inside it.
  for (int64_t at : {kNow - 180, kNow + 60}) {
    FakeProposeService s;
    FakeProposeKeys k;
    // 180 seconds back and 60 forward pass, while the table refuses one second more on either
    // side, so both comparisons must include their limit.
    s.signed_at = at;
    EXPECT_EQ(propose(s, k).value("ok", Json()), Json(true));
  }
}

TEST(TaskProposeSigned, UnsignedPathAndTheServicesReasons) {
  FakeProposeService s;
  FakeProposeKeys k;
  // A well-formed answer may decline to sign and say why. The proposal then goes out unsigned, and
  // the reason is handed on beside the result.
  s.prepare_reply = answer({{"kind", "tasks.propose.prepare"}, {"signed", false}, {"reason", "no_task_key"}});
  Json a = propose(s, k);
  EXPECT_EQ(
      a.dump(),
      R"({"ok":true,"doc":{"kind":"tasks.propose","change":{"number":12,"state":"open"},"contract":"local-read/1"},"signed":false,"reason":"no_task_key"})");
  EXPECT_EQ(s.posts[1].second, s.posts[0].second);
  // Without a task key at the service, what was remembered about the binding is dropped, once.
  EXPECT_EQ(k.forgot, 1);

  FakeProposeService r;
  FakeProposeKeys k2;
  // The document has a general reason outside and a precise code inside the error. The result must
  // take the inner one, since the sentence for the person depends on it.
  r.propose_reply = answer(
      {{"kind", "error"}, {"reason", "proposal_sent"}, {"error", {{"code", "ids_unexpected"}, {"message", "m"}}}},
      false);
  Json refused = propose(r, k2);
  EXPECT_EQ(refused.value("reason", ""), "ids_unexpected");
  EXPECT_EQ(refused.value("error", ""),
            "This computer's connection is from an older version; connect it again before proposing a task.");

  FakeProposeService u;
  FakeProposeKeys k3;
  u.propose_reply = answer({{"kind", "error"}, {"error", {{"code", "signature_invalid"}, {"message", "m"}}}}, false);
  EXPECT_EQ(propose(u, k3).value("reason", ""), "signature_invalid");
  // A signature the service rejects also drops the binding, though here the refusal comes at the
  // second step.
  EXPECT_EQ(k3.forgot, 1);
}

// ---- task pickup

// The daemon goes away while its handle is cached, before the named route.
struct DaemonGoesAway : ProposeService {
  // Held by reference, so the world has to outlive this object.
  testing::StandinWorld& world;
  std::string before;
  CompanionProposeService real;
  DaemonGoesAway(testing::StandinWorld& w, std::string route) : world(w), before(std::move(route)) {}
  ServiceReply post_route(std::string_view route, const Json& body) override {
    // The daemon stops just before the real call, when the routes are already known. The call
    // therefore finds its route and fails at the socket.
    if (route == before) world.stop_daemon();
    return real.post_route(route, body);
  }
  std::optional<std::string> instance_id() override { return real.instance_id(); }
  int64_t now_secs() override { return real.now_secs(); }
};

TEST(TaskProposeSigned, ASocketThatNoLongerConnectsIsAFailedExchangeNotAnOlderOndrel) {
  testing::StandinWorld w;
  const Json routes = Json::parse(R"([
    {"kind":"tasks.propose.prepare","method":"POST","path":"/v1/local/tasks/propose/prepare"},
    {"kind":"tasks.propose","method":"POST","path":"/v1/local/tasks/propose"},
    {"kind":"cloud.status","method":"GET","path":"/v1/local/cloud/status"}])");
  // All the routes are offered, so a missing route cannot be the cause of the failure.
  w.scenario({{"routes", routes},
              {"signed_chat", Json::object()},
              {"cloud_account", {{"available", true}, {"connected", true}, {"instance", {{"id", kInstance}}}}}});
  // Not "not_offered": the page would send the proposal again unsigned.
  for (auto [route, error] : {
           std::pair{"tasks.propose.prepare", "Ondrel did not answer, so the task was not proposed. Propose it again."},
           std::pair{"tasks.propose",
                     "Ondrel did not confirm the task. It may have been proposed; look at the task list before you "
                     "propose it again."},
       }) {
    // The service state outlives one pass of the loop, and the pass before has stopped the daemon.
    // Clearing it makes connect_service set up a fresh connection that can be broken again.
    reset_service_state_for_tests();
    set_service_data_folder(w.app);
    ASSERT_TRUE(connect_service(true));
    DaemonGoesAway svc(w, route);
    FakeProposeKeys k;
    Json r = propose_task_signed(svc, k, "/work/app", "Fix the login page", std::nullopt, "It loads.");
    // The two sentences differ because the risk does: after a failed preparation nothing was
    // proposed, but after a failed second step the task may exist and repeating it could make two.
    // Comparing the whole object also shows that no signed or reason field slips in.
    EXPECT_EQ(r, Json({{"ok", false}, {"code", "unknown"}, {"error", error}})) << route;
  }
}

// Stands in for the command that turns pickup on. It keeps each text it was given and returns a
// preset run: standard output, error output and whether the exit was good. An unexpected value
// means that the command was not run.
struct FakeOptinService : OptinService {
  bool offered = true;
  std::optional<std::string> instance = kInstance;
  std::expected<WorkerOnRun, Failure> run = WorkerOnRun{R"({"ok":true,"worker_on":true})", "", true};
  std::vector<std::string> inputs;
  std::optional<std::string> instance_id() override { return instance; }
  bool worker_on_offered() override { return offered; }
  std::expected<WorkerOnRun, Failure> run_worker_on(const std::string& text) override {
    inputs.push_back(text);
    return run;
  }
};
struct FakeOptinKeys : OptinKeys {
  int noted = 0;
  std::expected<DeviceKey, std::string> load_key() override { return test_key(9); }
  void note_turn_on(std::string_view, size_t) override { ++noted; }
};

// Defaults to one valid vault with no budget and no previous id, the smallest request that
// succeeds.
Json turn_on(FakeOptinService& s, FakeOptinKeys& k, Json vaults = Json::array({kVault}),
             std::optional<Json> budget = std::nullopt, std::optional<Json> prev = std::nullopt) {
  return turn_on_task_pickup_signed(s, k, vaults, budget, prev);
}

TEST(WorkerTurnOnSigned, OneSignedLineInItsOrder) {
  FakeOptinService s;
  FakeOptinKeys k;
  // The token count is 2^53 - 1, the largest accepted; the table below refuses the next number up.
  Json a = turn_on(s, k, Json::array({kVault}), Json{{"tokens", 9007199254740991ull}, {"tasks", 3}},
                   Json("opt_0123456789abcdef0123456789abcdef"));
  ASSERT_EQ(a.value("ok", Json()), Json(true)) << a.dump();
  ASSERT_EQ(s.inputs.size(), 1u);
  const std::string& line = s.inputs[0];
  // The first line break is also the last character, so the text is one complete line and nothing
  // follows it.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Json sent = Json::parse(line);
  std::vector<std::string> keys;
  for (auto& [kk, v] : sent.items()) keys.push_back(kk);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "active", "vaults", "daily_budget", "prev_optin_id",
                                            "presence_signature"}));
  // Rebuilds the signed text from the line: parse into sorted keys, take the signature out and put
  // the instance id in. The id is signed but not sent, so the reader has to add its own, and a
  // line meant for another instance does not verify.
  Sorted signed_part = Sorted::parse(line);
  std::string sig = signed_part["presence_signature"];
  signed_part.erase("presence_signature");
  signed_part["instance_id"] = kInstance;
  EXPECT_TRUE(verifies(test_key(9), "ondrel.cloud.optin.v1\n" + signed_part.dump(), sig));
  EXPECT_EQ(k.noted, 1);
}

TEST(WorkerTurnOnSigned, BudgetsStatementsAndAnswers) {
  // A row without a run uses ok_run, so its outcome depends on the request alone.
  struct Case {
    const char* name;
    Json vaults;
    std::optional<Json> budget, prev;
    std::optional<WorkerOnRun> run;
    std::string code;  // "" for success
  };
  const Json v = Json::array({kVault});
  const WorkerOnRun ok_run{R"({"worker_on":true})", "", true};
  // An empty budget or previous id counts as none given, while a malformed one is refused. Success
  // needs both a good exit and an answer that says so; a code outside the known ones becomes
  // "failed". When an answer has a reason but no code, the reason is used.
  const Case cases[] = {
      {"no vaults", Json::array(), std::nullopt, std::nullopt, std::nullopt, "no_vaults"},
      {"empty budget", v, Json::object(), std::nullopt, std::nullopt, ""},
      {"too large", v, Json{{"tokens", 9007199254740992ull}}, std::nullopt, std::nullopt, "bad_budget"},
      {"negative", v, Json{{"tokens", -1}}, std::nullopt, std::nullopt, "bad_budget"},
      {"fraction", v, Json{{"tokens", 1.5}}, std::nullopt, std::nullopt, "bad_budget"},
      {"not an object", v, Json(1000), std::nullopt, std::nullopt, "bad_budget"},
      {"unknown budget key", v, Json{{"hours", 2}}, std::nullopt, std::nullopt, "refused"},
      {"upper-case vault", Json::array({"5F0E6C1D2B3A49587F6E5D4C3B2A1908"}), std::nullopt, std::nullopt, std::nullopt,
       "refused"},
      {"vault twice", Json::array({kVault, kVault}), std::nullopt, std::nullopt, std::nullopt, "refused"},
      {"bad previous id", v, std::nullopt, Json("opt_xyz"), std::nullopt, "refused"},
      {"empty previous id", v, std::nullopt, Json(""), std::nullopt, ""},
      {"progress then answer", v, std::nullopt, std::nullopt, WorkerOnRun{"step 1\n{\"ok\":true}\n", "", true}, ""},
      {"no json", v, std::nullopt, std::nullopt, WorkerOnRun{"", "  \nboom\n", false}, "failed"},
      {"changed", v, std::nullopt, std::nullopt, WorkerOnRun{R"({"ok":false,"code":"optin_changed"})", "", false},
       "optin_changed"},
      {"team stopped", v, std::nullopt, std::nullopt,
       WorkerOnRun{R"({"ok":false,"code":"team_stopped"})", "stopped\n", false}, "team_stopped"},
      {"other code", v, std::nullopt, std::nullopt, WorkerOnRun{R"({"ok":false,"code":"weird"})", "", false}, "failed"},
      {"no optin key", v, std::nullopt, std::nullopt, WorkerOnRun{R"({"ok":false,"reason":"no_optin_key"})", "", true},
       "no_optin_key"},
      {"not turned on", v, std::nullopt, std::nullopt, WorkerOnRun{R"({"worker_on":false})", "", true},
       "not_turned_on"},
      {"ok but failed exit", v, std::nullopt, std::nullopt, WorkerOnRun{R"({"ok":true})", "", false}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOptinService s;
    FakeOptinKeys k;
    s.run = c.run.value_or(ok_run);
    Json a = turn_on(s, k, c.vaults, c.budget, c.prev);
    if (c.code.empty()) {
      EXPECT_EQ(a.value("ok", Json()), Json(true)) << a.dump();
    } else {
      EXPECT_EQ(a.value("code", ""), c.code) << a.dump();
      EXPECT_FALSE(a.value("error", "").empty());
    }
  }
  FakeOptinService s;
  FakeOptinKeys k;
  // The sentence for a stopped team comes from the error output, trimmed at both ends.
  s.run = WorkerOnRun{R"({"ok":false,"code":"team_stopped"})", "\n  Your team stopped.  \n", false};
  EXPECT_EQ(turn_on(s, k).value("error", ""), "Your team stopped.");
  // The preset run still says team_stopped here and for the next check. Getting not_offered and
  // then not_connected shows that both conditions are looked at before the run's answer counts.
  s.offered = false;
  EXPECT_EQ(turn_on(s, k).value("code", ""), "not_offered");
  s.offered = true;
  s.instance = "not-an-id";
  EXPECT_EQ(turn_on(s, k).value("code", ""), "not_connected");
  s.instance = kInstance;
  // A run that could not start passes its own word on as the code, unlike a run that answered
  // badly.
  s.run = std::unexpected(Failure(ErrorCode::unsupported, "app_only"));
  EXPECT_EQ(turn_on(s, k).value("code", ""), "app_only");
  EXPECT_EQ(worker_on_message("", ""), "Ondrel did not answer. Task pickup was not turned on.");
}

// A run that made no launch key at start has none later either: the key
// steps and the turn-on refuse with "app_only" and no key is made then.
TEST(WorkerTurnOnSigned, WithoutALaunchKeyNothingMakesOne) {
  testing::Sandbox sb;
  sb.set_env("ONDREL_DATA_DIR", sb.mkdir("companion").string());  // there, so a key could be written
  // The launch key belongs to the whole process, so one made by an earlier test would otherwise
  // still be there.
  forget_launch_key();
  EXPECT_FALSE(KeySteps::real().launch_key);
  CompanionOptinService service(sb.root.string());
  auto run = service.run_worker_on("{}\n");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().sentence, "app_only");
  EXPECT_FALSE(launch_key());
  // The folder exists and could take the file, so its absence shows that no key was written.
  EXPECT_FALSE(std::filesystem::exists(sb.path("companion/agents/app-launch.key")));
  forget_launch_key();
}

TEST(WorkerOnAnswer, TakesTheWholeObjectOrTheLastObjectLine) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> want;
  };
  // The text is first taken as one JSON value, which covers an object spread over several lines.
  // Failing that, the last line that is an object counts, even with other text after it. An array
  // is valid JSON but no answer.
  const Case cases[] = {
      {"a pretty-printed object", "\n{\n  \"on\": true,\n  \"worker\": \"w1\"\n}\n", R"({"on":true,"worker":"w1"})"},
      {"progress lines, then the answer", "checking\r\nstarting worker\r\n{\"on\": true}\r\n", R"({"on":true})"},
      {"two object lines: the second", "{\"a\":1}\n{\"b\":2}\n", R"({"b":2})"},
      {"an object line before trailing noise", "{\"a\":1}\ndone\n", R"({"a":1})"},
      {"only a JSON array", "[1, 2]", std::nullopt},
      {"nothing", "  \n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_worker_on_answer(c.out);
    // Both sides are compared as compact text, so the spacing of the printed answer does not
    // matter.
    EXPECT_EQ(got ? std::optional<std::string>(got->dump()) : std::nullopt, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ondrel::signin

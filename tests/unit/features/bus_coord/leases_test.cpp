#include "features/bus_coord/leases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/host_files_state.hpp"

namespace ondrel::bus_coord {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

const char kRoutes[] = R"([
  {"kind":"bus.leases","method":"GET","path":"/v1/local/bus/leases","params":["project_root"]},
  {"kind":"bus.claim","method":"POST","path":"/v1/local/bus/claim"},
  {"kind":"bus.release","method":"POST","path":"/v1/local/bus/release"}])";

// The two sentences differ only in the status: 500 for a service error, 200 for an answer that is
// no JSON.
const char kUnconfirmedError[] =
    "Ondrel did not confirm it (the Ondrel service answered 500). It may have happened; look at the leases before "
    "trying again.";
const char kUnconfirmed200[] =
    "Ondrel did not confirm it (the Ondrel service answered 200). It may have happened; look at the leases before "
    "trying again.";

// The record as Ondrel sends it, with the holder under "owner_agent_id"; bus_lease_view gives it
// out as "owner".
Json lease_record(const std::string& ref, const std::string& owner, const std::string& path) {
  return Json{{"lease_ref", ref}, {"resource_kind", "path"}, {"resource_ref", "project-path:p/" + path},
              {"path", path},     {"owner_agent_id", owner}, {"expires_at", "2099-01-01T00:00:00Z"}};
}

// The stand-in with its daemon running and the lease routes offered (or
// the daemon kept from starting, for the command line).
struct LeaseWorld : StandinWorld {
  explicit LeaseWorld(bool service, Json extra = Json::object()) {
    Json s = extra;
    if (service) s["routes"] = Json::parse(kRoutes);
    else s["daemon_no_start"] = true;
    scenario(s);
    // ASSERT macros return from the function they stand in, which a constructor does not allow, so
    // this is an EXPECT.
    if (service) {
      EXPECT_TRUE(connect_service(true));
    }
  }
  // Changes only the scenario. It neither stops the daemon nor connects again, so a test that
  // moves to the command line must first call stop_daemon and reset the client caches.
  void set(Json extra, bool service = true) {
    if (service) extra["routes"] = Json::parse(kRoutes);
    else extra["daemon_no_start"] = true;
    scenario(extra);
  }
  // Counts every matching run since the world was made, so a test with several steps compares
  // against an earlier count.
  size_t cli_runs(const std::string& action) const { return runs({"bus", action}).size(); }
  // The latest matching request wins. With none sent, the result is a null Json.
  Json last_body(const std::string& path) const {
    Json body;
    for (const auto& e : log())
      if (e.value("method", "") == "POST" && e.value("path", "") == path) body = e["body"];
    return body;
  }
};

TEST(BusLeases, SafeArgumentsAndLeaseRecords) {
  // Length is measured with the outer spaces: 255 letters between two spaces make 257 bytes and
  // fail. A leading dash is looked for after them, so "  -x" fails too. Control characters are
  // refused, U+0085 included, though it takes two bytes in UTF-8.
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"README.md", true},
                                                                   {"  a  ", true},
                                                                   {"", false},
                                                                   {"   ", false},
                                                                   {"-x", false},
                                                                   {"  -x", false},
                                                                   {"a\nb", false},
                                                                   {"a\tb", false},
                                                                   {"a\u0085b", false},
                                                                   {std::string(256, 'a'), true},
                                                                   {std::string(257, 'a'), false},
                                                                   {" " + std::string(255, 'a') + " ", false}})
    EXPECT_EQ(bus_arg_is_safe(text), ok) << text;

  Json r = lease_record("l1", "agent-1", "src/a.cpp");
  EXPECT_EQ(
      bus_lease_view(r)->dump(),
      R"({"lease_ref":"l1","resource_kind":"path","resource_ref":"project-path:p/src/a.cpp","path":"src/a.cpp","owner":"agent-1","expires_at":"2099-01-01T00:00:00Z"})");
  // Each of these four must be a string that is not empty. A record where one is missing, empty or
  // a number gives no view at all.
  for (const char* missing : {"lease_ref", "resource_kind", "resource_ref", "owner_agent_id"}) {
    Json gone = r;
    gone.erase(missing);
    EXPECT_FALSE(bus_lease_view(gone)) << missing;
    gone[missing] = "";
    EXPECT_FALSE(bus_lease_view(gone)) << missing;
    gone[missing] = 7;
    EXPECT_FALSE(bus_lease_view(gone)) << missing;
  }
  // Fields that pass are still cleaned. An empty path becomes null, and an owner of spaces becomes
  // "" although a truly empty owner is refused.
  Json odd = r;
  odd["path"] = "";
  odd["owner_agent_id"] = "   ";
  odd["expires_at"] = "\x01" + std::string(600, '9');
  Json v = *bus_lease_view(odd);
  EXPECT_TRUE(v["path"].is_null());
  EXPECT_EQ(v["owner"], "");
  // The control character goes before the cut to 512; the other way round only 511 nines would be
  // left.
  EXPECT_EQ(v["expires_at"], std::string(512, '9'));
  EXPECT_FALSE(bus_lease_view(Json::array()));
}

TEST(BusLeases, ListingThroughTheServiceAndTheCommandLine) {
  // The second record lacks most required fields. It is left out, and the listing still succeeds
  // with the first.
  LeaseWorld w(true, {{"leases", {lease_record("l1", "cloud-person", "a.md"), {{"lease_ref", "broken"}}}}});
  Json a = bus_leases_body("/work/p q");
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["via"], "service");
  ASSERT_EQ(a["leases"].size(), 1u);
  EXPECT_EQ(a["leases"][0]["owner"], "cloud-person");
  // The root is percent-encoded in the query: each slash as %2F and the space as %20.
  EXPECT_EQ(w.requests("GET", "/v1/local/bus/leases?project_root=%2Fwork%2Fp%20q"), 1u);
  EXPECT_EQ(w.cli_runs("leases"), 0u);

  // A service answer that is no JSON falls back to the command line.
  w.set({{"lease_routes", {{"bus.leases", "not_json"}}}, {"leases", Json::array()}});
  a = bus_leases_body("/p");
  EXPECT_EQ(a.dump(), R"({"ok":true,"offered":true,"via":"cli","leases":[]})");
  EXPECT_EQ(w.cli_runs("leases"), 1u);

  // With the daemon stopped, the command line's roads and faults.
  w.stop_daemon();
  // Stopping the daemon is not enough, as the client may still hold what it learned from the
  // running service.
  testing::reset_client_caches();
  struct Case {
    Json scenario;
    // Empty means the listing must succeed with one lease; otherwise this is the whole answer as
    // text.
    std::string answer;
  };
  const std::string not_offered = Json{{"ok", false}, {"offered", false}, {"error", kNotOffered}}.dump();
  // An unknown command, an answer of another kind and output without JSON all read as "not
  // offered". An error from Ondrel itself keeps "offered" true and passes its message on. The
  // right kind without a list of leases gets a sentence of its own.
  std::vector<Case> cases = {
      {{{"leases", {lease_record("l2", "a", "b")}}}, ""},
      {{{"lease_cli", "unknown"}}, not_offered},
      {{{"lease_faults", {{"cli_leases", {{"kind", "bus.list"}}}}}}, not_offered},
      {{{"lease_faults", {{"cli_leases", {{"out", "no json here\n"}, {"exit", 1}}}}}}, not_offered},
      {{{"lease_faults", {{"cli_leases", {{"error", {{"code", "denied"}, {"message", "Not in a project."}}}}}}}},
       R"({"ok":false,"offered":true,"via":"cli","error":"Not in a project."})"},
      {{{"lease_faults", {{"cli_leases", {{"kind", "bus.leases"}}}}}},
       R"({"ok":false,"offered":true,"via":"cli","error":"Ondrel answered without leases."})"},
  };
  for (const auto& c : cases) {
    w.set(c.scenario, false);
    Json got = bus_leases_body("/p");
    if (c.answer.empty()) {
      EXPECT_EQ(got["via"], "cli");
      EXPECT_EQ(got["leases"].size(), 1u);
    } else {
      EXPECT_EQ(got.dump(), c.answer) << c.scenario.dump();
    }
  }
  // The root goes to the command line as it stands, unless the tool would
  // take it for an option or a NUL byte would cut it to another folder.
  w.set({{"leases", Json::array()}}, false);
  struct RootCase {
    std::string root;
    bool listed;
  };
  // A root is held to looser rules than other arguments: 300 letters, a tab, outer spaces and even
  // an empty root are passed on. The length given for the last one keeps its NUL byte in the
  // string.
  const std::vector<RootCase> roots = {
      {"/p/" + std::string(300, 'a'), true},
      {"/p/a\tb", true},
      {"  /p  ", true},
      {"", true},
      {"--all", false},
      {"  -x", false},
      {std::string("/p\0/q", 5), false},
  };
  for (const auto& c : roots) {
    const size_t before = w.cli_runs("leases");
    Json got = bus_leases_body(c.root);
    auto runs = w.runs({"bus", "leases"});
    if (c.listed) {
      EXPECT_EQ(got.dump(), R"({"ok":true,"offered":true,"via":"cli","leases":[]})") << c.root;
      ASSERT_EQ(runs.size(), before + 1) << c.root;
      EXPECT_EQ(runs.back()["argv"].back(), c.root);
    } else {
      EXPECT_EQ(got.dump(), R"({"ok":false,"offered":true,"error":"That project folder cannot be named to Ondrel."})")
          << c.root;
      // A refused root starts no run, so the count stays as it was.
      EXPECT_EQ(runs.size(), before) << c.root;
    }
  }
}

TEST(BusLeases, ClaimChecksComeBeforeAnyRun) {
  // Both roads are open here, so the zero counts below show that the checks stop a claim before
  // either one.
  LeaseWorld w(true);
  const std::string root = w.root.string();
  struct Case {
    std::string root, kind, resource;
    uint64_t minutes;
    std::string error;
  };
  const std::string bad = "Name what to claim, for 1 to 60 minutes.";
  // The root with a NUL byte would be cut to the existing world folder by a C call, so it has to
  // be refused before it is looked up. Kinds are matched by exact case, which is why "Path" fails.
  std::vector<Case> cases = {
      {"", "path", "a", 5, "No project folder to claim in."},
      {(w.root / "missing").string(), "path", "a", 5, "No project folder to claim in."},
      {w.root.string() + std::string("\0/x", 3), "path", "a", 5, "No project folder to claim in."},
      {root, "Path", "a", 5, "A lease is on a path, a symbol or a Work Graph node."},
      {root, "path", "a", 0, bad},
      {root, "path", "a", 61, bad},
      {root, "path", "  -rf", 5, bad},
      {root, "path", std::string(257, 'a'), 5, bad},
      {root, "path", "a\nb", 5, bad},
  };
  for (const auto& c : cases) {
    auto r = bus_lease_claim_body(c.root, c.kind, c.resource, c.minutes);
    ASSERT_FALSE(r) << c.resource;
    EXPECT_EQ(r.error(), c.error) << c.resource;
  }
  EXPECT_EQ(w.requests("POST", "/v1/local/bus/claim"), 0u);
  EXPECT_EQ(w.cli_runs("claim"), 0u);
  // The edges that pass: a resource of 256 bytes, and 1 and 60 minutes. These really claim, so
  // they come after the counts.
  for (auto [resource, minutes] : std::vector<std::pair<std::string, uint64_t>>{{std::string(256, 'b'), 1}, {"c", 60}})
    EXPECT_TRUE(bus_lease_claim_body(root, "symbol", resource, minutes)) << minutes;

  // Neither the agent nor the lease may hold a control character or start with a dash, and nothing
  // is sent if one does.
  auto r = bus_lease_release_body("agent\n1", "l1");
  EXPECT_EQ(r.error(), "That lease cannot be named to Ondrel.");
  EXPECT_EQ(bus_lease_release_body("agent-1", "-l1").error(), "That lease cannot be named to Ondrel.");
  EXPECT_EQ(w.requests("POST", "/v1/local/bus/release"), 0u);
}

TEST(BusLeases, ClaimAndReleaseThroughTheService) {
  LeaseWorld w(true, {{"leases", {lease_record("l1", "agent-7", "held.md")}}});
  const std::string root = w.root.string();
  auto got = bus_lease_claim_body(root, "path", "  notes.md  ", 15);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["granted"], true);
  EXPECT_EQ((*got)["lease"]["owner"], "cloud-person");
  EXPECT_TRUE((*got)["held_by"].is_null());
  // Both sides are compared as text, so the order of the members counts too. The resource arrives
  // trimmed and the minutes as a string.
  const Json body = {{"project_root", root},
                     {"agent", "cloud-person"},
                     {"resource_kind", "path"},
                     {"resource", "notes.md"},
                     {"minutes", "15"}};
  EXPECT_EQ(w.last_body("/v1/local/bus/claim").dump(), body.dump());

  // A path held by someone else is a normal result with "granted" false, not an error.
  got = bus_lease_claim_body(root, "path", "held.md", 5);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["granted"], false);
  EXPECT_EQ((*got)["held_by"], "agent-7");

  // Held by another without a lease record; no "granted" at all.
  w.set({{"lease_faults", {{"claim", {{"kind", "bus.claim"}, {"granted", false}, {"held_by", "agent-\n9"}}}}}});
  // Without a lease record the holder comes from "held_by", and its line break is removed:
  // "agent-\n9" becomes "agent-9".
  EXPECT_EQ(bus_lease_claim_body(root, "path", "x", 5)->dump(),
            R"({"granted":false,"lease":null,"held_by":"agent-9"})");
  w.set({{"lease_faults", {{"claim", {{"kind", "bus.claim"}}}}}});
  // A missing "granted" is taken neither as yes nor as no.
  EXPECT_EQ(bus_lease_claim_body(root, "path", "x", 5).error(), "Ondrel did not say whether it was granted.");
  w.set({{"lease_faults", {{"claim", {{"error", {{"code", "denied"}, {"message", "Frozen."}}}}}}}});
  EXPECT_EQ(bus_lease_claim_body(root, "path", "x", 5).error(), "Frozen.");

  w.set({});
  EXPECT_EQ(bus_lease_release_body("agent-7", "l1"), true);
  // The first call gave the lease back, so the second finds nothing to release and answers false,
  // without an error.
  EXPECT_EQ(bus_lease_release_body("agent-7", "l1"), false);
  EXPECT_EQ(w.last_body("/v1/local/bus/release").dump(), R"({"agent":"agent-7","lease":"l1"})");
  w.set({{"lease_faults", {{"release", {{"kind", "bus.release"}}}}}});
  EXPECT_EQ(bus_lease_release_body("a", "l").error(), "Ondrel did not say whether it was released.");
  // Even the odd answers and errors above came from the service, so none of them was tried again
  // on the command line.
  EXPECT_EQ(w.cli_runs("claim") + w.cli_runs("release"), 0u);
}

TEST(BusLeases, WritesTheServiceTookAreNeverSentAgain) {
  LeaseWorld w(true);
  const std::string root = w.root.string();
  struct Case {
    const char* kind;
    const char* fault;
    std::string error;  // empty: served by the command line
  };
  // A 404 or 405 means the service has no such route, so nothing was done and the command line may
  // take over. After a 500 or an unreadable 200 the write may have happened, and sending it again
  // could do it twice.
  std::vector<Case> cases = {
      {"bus.claim", "error", kUnconfirmedError},
      {"bus.claim", "not_json", kUnconfirmed200},
      {"bus.release", "error", kUnconfirmedError},
      {"bus.release", "not_json", kUnconfirmed200},
      {"bus.claim", "404", ""},
      {"bus.claim", "405", ""},
      {"bus.release", "404", ""},
      {"bus.release", "405", ""},
  };
  for (const auto& c : cases) {
    w.set({{"lease_routes", {{c.kind, c.fault}}}});
    // Claims and releases are counted together, so a write sent under the wrong action would show
    // as well.
    const size_t before = w.cli_runs("claim") + w.cli_runs("release");
    std::string error;
    if (std::string(c.kind) == "bus.claim") {
      auto r = bus_lease_claim_body(root, "path", "f.md", 5);
      if (!r) error = r.error();
    } else {
      auto r = bus_lease_release_body("cloud-person", "lease-x");
      if (!r) error = r.error();
    }
    EXPECT_EQ(error, c.error) << c.kind << " " << c.fault;
    // Exactly one run when the command line takes over, and none when the outcome is unknown.
    EXPECT_EQ(w.cli_runs("claim") + w.cli_runs("release") - before, c.error.empty() ? 1u : 0u)
        << c.kind << " " << c.fault;
  }
  auto cli_claims = w.runs({"bus", "claim"});
  ASSERT_FALSE(cli_claims.empty());
  // The whole argument list in order, with each value an argument of its own. The project root is
  // at index 4, which the next step relies on.
  const Json argv = {"bus",  "claim",      "--json",       "--project-root",
                     root,   "--agent",    "cloud-person", "--resource-kind",
                     "path", "--resource", "f.md",         "--minutes",
                     "5"};
  EXPECT_EQ(cli_claims.back()["argv"], argv);

  // A folder too long to be one of the tool's other arguments is still the
  // project it claims in.
  fs::path deep = w.root / std::string(200, 'd') / std::string(200, 'e');
  // Each name has 200 letters, which a file system usually takes, while the path as a whole is
  // past the 256 bytes allowed for other arguments.
  fs::create_directories(deep);
  w.set({{"lease_routes", {{"bus.claim", "404"}}}});
  ASSERT_TRUE(bus_lease_claim_body(deep.string(), "path", "f.md", 5));
  EXPECT_EQ(w.runs({"bus", "claim"}).back()["argv"][4], deep.string());

  // A command line without the bus actions: the not-offered sentence.
  w.set({{"lease_routes", {{"bus.claim", "404"}}}, {"lease_cli", "unknown"}});
  // The service lacks the route and the command line lacks the action, so both roads are closed
  // and nothing was claimed.
  EXPECT_EQ(bus_lease_claim_body(root, "path", "f.md", 5).error(), kNotOffered);
}

TEST(BusLeases, AClaimTheServiceHoldsTooLongIsUnconfirmed) {
  LeaseWorld w(true, {{"lease_routes", {{"bus.claim", "hang"}}}, {"hang_s", 40}});
  // The service holds its answer far past the limit.
  auto r = bus_lease_claim(w.root.string(), "path", "f.md", 5, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Ondrel did not confirm it (")) << r.error();
  // The service may still grant the claim after the wait ends, so it must not be sent a second
  // time.
  EXPECT_EQ(w.cli_runs("claim"), 0u);
}

TEST(BusLeases, CommandsRefuseBadArguments) {
  // Declared before the dispatcher, so it is destroyed after it.
  HostFileService host_files;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "bus_coord"));
  testing::hand_host_files(d, host_files);
  // The minutes are passed as Json so that values of the wrong type can reach the command.
  auto claim = [&](Json minutes) {
    return testing::call_command(d, "bus_lease_claim",
                                 {{"projectRoot", "/"}, {"kind", "path"}, {"resource", "a"}, {"minutes", minutes}});
  };
  // A negative number, a fraction and text are refused while the arguments are read, under the
  // name of the argument.
  for (Json bad : {Json(-1), Json(15.5), Json("15"), Json::parse("-1e30")}) {
    auto r = claim(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("invalid args `minutes` for command `bus_lease_claim`")) << r.text;
  }
  // Any whole number that is not negative reaches the claim's own range.
  for (Json big : {Json(uint64_t{4294967296}), Json(std::numeric_limits<uint64_t>::max()), Json::parse("1e30")}) {
    auto r = claim(big);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Name what to claim, for 1 to 60 minutes.") << big.dump();
  }
  // Without any arguments the listing command fails instead of listing some default folder.
  EXPECT_FALSE(testing::call_command(d, "bus_leases", Json::object()).ok);
}

}  // namespace
}  // namespace ondrel::bus_coord

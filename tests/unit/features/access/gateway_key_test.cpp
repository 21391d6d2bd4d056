#include "features/access/gateway_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "features/access/cloud_answers.hpp"
#include "features/access/gateway_access.hpp"
#include "features/access/gateway_state.hpp"
#include "features/access/usage_state.hpp"
#include "features/cloud/account_scope.hpp"
#include "support/companion_test_support.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

using testing::StandinWorld;

// In microseconds, like the offsets added to it below: kNow + 121'000'000 is 121 seconds later. It
// is a whole second, so rfc3339 loses nothing on it.
constexpr int64_t kNow = 1'800'000'000'000'000;  // 2027-01-15

// The division drops everything below a second, so an expiry taken from the wall clock can come
// out up to one second early. kNow itself gives 2027-01-15T08:00:00Z.
std::string rfc3339(int64_t us) {
  std::time_t t = static_cast<std::time_t>(us / 1'000'000);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

Json key_doc(const std::string& state, const Json& extra = Json::object()) {
  Json d{{"contract", "local-read/1"}, {"kind", "cloud.gateway.key"}, {"state", state}, {"available", true}};
  // Set last, so a test can replace a default as well as add a member: {"contract",
  // "local-read/2"} overwrites the contract above.
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}
// The default address has a blank on both sides, which lets the tests see that the parser trims
// it.
Json ready(int64_t expires_us, const std::string& key = "sk-gw-123", const std::string& url = " https://gw.example ") {
  return key_doc("ready", {{"gateway", {{"base_url", url}, {"key", key}, {"expires_at", rfc3339(expires_us)}}}});
}

TEST(GatewayKeyAnswer, StatesErrorsAndKeyRecords) {
  auto parse = [](const Json& d) { return parse_gateway_key_answer(d.dump(), kNow); };
  EXPECT_EQ(parse(key_doc("forbidden")).answer, gateway_answer(true, true, "forbidden"));
  // The wait is capped at one hour, so 7200 comes out as 3600, and the next step sent with
  // too_many_keys is dropped.
  EXPECT_EQ(parse(key_doc("too_many_keys", {{"next_step", "top_up"}, {"retry_after_s", 7200}})).answer,
            gateway_answer(true, true, "too_many_keys", std::nullopt, 3600));
  // For stopped the next step is kept, while a negative wait counts as none.
  EXPECT_EQ(parse(key_doc("stopped", {{"next_step", "top_up"}, {"retry_after_s", -1}})).answer,
            gateway_answer(true, true, "stopped", "top_up"));
  // A fractional wait is not rounded: 1.5 becomes null.
  EXPECT_EQ(parse(key_doc("stopped", {{"retry_after_s", 1.5}})).answer["retry_after_s"], nullptr);
  // An unknown state, a different contract and text that is not JSON share one answer, with the
  // second flag false and no state.
  EXPECT_EQ(parse(key_doc("sleeping")).answer, gateway_answer(true, false));
  EXPECT_EQ(parse(key_doc("forbidden", {{"contract", "local-read/2"}})).answer, gateway_answer(true, false));
  EXPECT_EQ(parse_gateway_key_answer("nothing", kNow).answer, gateway_answer(true, false));

  // An error document has no state member. Its code and details.reason together choose the answer,
  // so the same rate_limited code gives too_many_keys for gateway_keys but a failed answer for
  // requests.
  Json limited{{"contract", "local-read/1"},
               {"kind", "error"},
               {"error", {{"code", "rate_limited"}, {"details", {{"reason", "gateway_keys"}}}, {"retry_after_s", 30}}}};
  EXPECT_EQ(parse(limited).answer, gateway_answer(true, true, "too_many_keys", std::nullopt, 30));
  limited["error"]["details"]["reason"] = "requests";
  EXPECT_EQ(parse(limited).answer, gateway_failed_answer());

  // A key needs more than two minutes of life, printable characters only and at most 4096 bytes.
  EXPECT_FALSE(parse(ready(kNow + 100'000'000)).key);
  EXPECT_EQ(parse(ready(kNow + 100'000'000)).answer, gateway_failed_answer());
  auto good = parse(ready(kNow + 121'000'000));
  ASSERT_TRUE(good.key);
  EXPECT_EQ(good.key->base_url, "https://gw.example");
  EXPECT_EQ(good.answer["expires_at"], rfc3339(kNow + 121'000'000));
  // The key travels in its own member of the result; the answer must not hold even the start of
  // it.
  EXPECT_FALSE(good.answer.dump().contains("sk-gw"));
  EXPECT_TRUE(parse(ready(kNow + 3'600'000'000, std::string(4096, 'k'))).key);
  EXPECT_FALSE(parse(ready(kNow + 3'600'000'000, std::string(4097, 'k'))).key);
  EXPECT_FALSE(parse(ready(kNow + 3'600'000'000, "sk gw")).key);
  EXPECT_FALSE(parse(ready(kNow + 3'600'000'000, "sk", "http://gw.example")).key);
}

TEST(GatewayRefusalFile, WrittenForRefusalsRemovedOtherwiseAndReadWithinItsHour) {
  testing::Sandbox sb;
  const auto path = sb.path("gateway-refusal.json");
  auto written = [&] { return json::parse(sb.read("gateway-refusal.json")).value_or(Json()); };

  write_refusal_file(path, gateway_answer(true, true, "forbidden"), kNow);
  // Compared byte for byte: two blanks of indent, the state first, no newline at the end. A
  // forbidden answer without a wait is kept for one hour.
  EXPECT_EQ(sb.read("gateway-refusal.json"),
            "{\n  \"state\": \"forbidden\",\n  \"expires_at_us\": " + std::to_string(kNow + 3'600'000'000) + "\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions, here read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_refusal_file_at(path, kNow + 1), "forbidden");
  // The expiry moment itself is already too late: the refusal still counts one microsecond after
  // the write, but not at exactly one hour.
  EXPECT_EQ(read_refusal_file_at(path, kNow + 3'600'000'000), std::nullopt);

  // The wait of too_many_keys is held between a minute and an hour: 5 is raised to 60, 7200 is
  // lowered to 3600, and a missing wait becomes 600 seconds.
  for (auto [retry, seconds] :
       {std::pair<std::optional<uint64_t>, int64_t>{5, 60}, {7200, 3600}, {std::nullopt, 600}}) {
    write_refusal_file(path, gateway_answer(true, true, "too_many_keys", std::nullopt, retry), kNow);
    EXPECT_EQ(written()["expires_at_us"], kNow + seconds * 1'000'000);
  }
  // A failed answer leaves the refusal; an answer that is no refusal ends it.
  write_refusal_file(path, gateway_failed_answer(), kNow);
  EXPECT_TRUE(std::filesystem::exists(path));
  write_refusal_file(path, gateway_answer(true, true, "stopped"), kNow);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Two hours ahead is beyond the one hour that the writes above reach at most, so the reader
  // ignores such a file.
  sb.write("gateway-refusal.json", Json{{"state", "forbidden"}, {"expires_at_us", kNow + 7'200'000'000}}.dump());
  EXPECT_EQ(read_refusal_file_at(path, kNow), std::nullopt);
  std::string padded = Json{{"state", "forbidden"}, {"expires_at_us", kNow + 60'000'000}}.dump();
  sb.write("gateway-refusal.json", padded);
  EXPECT_EQ(read_refusal_file_at(path, kNow), "forbidden");
  // Trailing blanks leave the JSON valid and bring the file to 4097 bytes. The same text was
  // accepted unpadded just before, so the size alone makes the difference.
  sb.write("gateway-refusal.json", padded + std::string(4097 - padded.size(), ' '));
  EXPECT_EQ(read_refusal_file_at(path, kNow), std::nullopt);
}

TEST(GatewayRefusalFile, MakesItsFolderAndConcurrentWritesStayWhole) {
  testing::Sandbox sb;
  const auto path = sb.path("data/ondrel/gateway-refusal.json");
  write_refusal_file(path, gateway_answer(true, true, "forbidden"), kNow);
  EXPECT_EQ(read_refusal_file_at(path, kNow + 1), "forbidden");

  // Two threads of this process writing at once: every write lands whole,
  // and no temporary file is left behind.
  auto many = [&](const char* state) {
    for (int i = 0; i < 200; ++i) write_refusal_file(path, gateway_answer(true, true, state), kNow);
  };
  std::thread a(many, "forbidden"), b(many, "not_configured");
  // Both threads must have ended before the folder is counted, or a write still under way could
  // add its temporary file to the count.
  a.join();
  b.join();
  // Either thread may finish last, so both states are right; a torn file would match neither.
  auto last = read_refusal_file_at(path, kNow + 1);
  EXPECT_TRUE(last == "forbidden" || last == "not_configured");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(GatewayAccess, HelperLifetimeFollowsTheKeysExpiry) {
  // Reads the lifetime with back(), so it has to stay the last variable that gateway_env returns.
  auto ttl = [](std::optional<int64_t> exp) {
    return gateway_env(GatewayAccess{"https://gw", exp}, kNow).back().second;
  };
  // Milliseconds, with two minutes kept back before the expiry: 1800 s leave 1680 s. With 150 s
  // only 30 s would remain, so the floor of 60 s applies, and 10'000 s are cut to the hour. No
  // known expiry gives 58 minutes.
  EXPECT_EQ(ttl(std::nullopt), "3480000");
  EXPECT_EQ(ttl(kNow + 1'800'000'000), "1680000");
  EXPECT_EQ(ttl(kNow + 150'000'000), "60000");
  EXPECT_EQ(ttl(kNow + 10'000'000'000), "3600000");
}

// The running application's gateway read, against the stand-in's usage
// route and key command.
class GatewayRead : public ::testing::Test {
 protected:
  void SetUp() override {
    set_gateway_data_dir(world.data);  // the first call of the process wins
    // Asked for rather than built from world.data, because in a later test the process still uses
    // the folder of the first one.
    refusal = *gateway_refusal_path();
    remove_file_quietly(refusal);
    clear_gateway_slot_for_tests();
    clear_usage_cache();
  }
  // Later tests share this path, so a refusal left here would keep them off the gateway.
  void TearDown() override { remove_file_quietly(refusal); }
  // Scripts the usage route and the key command together, since one gateway read may need both.
  // Members of usage_extra replace those of the same name in the usage body.
  void scenario(const Json& model_credit, const Json& key, const Json& usage_extra = Json::object()) {
    Json usage{{"contract", "local-read/1"},
               {"kind", "cloud.usage"},
               {"quotas", {{"bus_messages", {{"limit", 10}, {"used", 1}}}}},
               {"model_credit", model_credit}};
    for (const auto& [k, v] : usage_extra.items()) usage[k] = v;
    world.scenario(
        {{"routes", Json::array({{{"kind", "cloud.usage"}, {"method", "GET"}, {"path", "/v1/local/cloud/usage"}}})},
         {"route_bodies", {{"cloud.usage", {{"body", usage.dump()}}}}},
         {"gateway_key", {{"json", key}}}});
  }
  // A running total for the test: after a second request it is 2, not 1.
  size_t key_requests() { return world.runs({"cloud", "gateway", "key", "--json"}).size(); }
  StandinWorld world;
  std::filesystem::path refusal;
};

// Five micro-dollars left of 100 are enough for the read to go on and ask for a key.
const Json kCredit{{"left_usd_micros", 5}, {"state", "ok"}, {"limit_usd_micros", 100}};

TEST_F(GatewayRead, AskedKeyIsKeptAndARefusalStopsAsking) {
  scenario(kCredit, ready(wall_clock_us() + 1'800'000'000));
  auto access = gateway_state_read();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->base_url, "https://gw.example");
  ASSERT_TRUE(access->expires_at_us);
  EXPECT_EQ(key_requests(), 1u);
  EXPECT_TRUE(gateway_state_read());
  EXPECT_EQ(key_requests(), 1u);  // the slot's key served the second start

  // A refusal file keeps the next start off the gateway without asking.
  clear_gateway_slot_for_tests();
  write_refusal_file(refusal, gateway_answer(true, true, "forbidden"), wall_clock_us());
  EXPECT_FALSE(gateway_state_read());
  EXPECT_EQ(gateway_refusal_reason(), "forbidden");
  EXPECT_EQ(key_requests(), 1u);
  EXPECT_EQ(gateway_state_summary(true), gateway_answer(true, true, "forbidden"));

  // The tool refuses: the refusal is recorded in the file.
  remove_file_quietly(refusal);
  scenario(kCredit, key_doc("not_configured", {{"available", false}}));
  EXPECT_FALSE(gateway_state_read());
  EXPECT_EQ(read_refusal_file(), "not_configured");
  EXPECT_EQ(gateway_state_summary(true), gateway_answer(true, false, "not_configured"));
}

TEST_F(GatewayRead, UsageDecidesBeforeAnyKeyRequest) {
  // Nothing is left in either scenario; limit and state tell them apart. Limit 0 with state ok
  // gives no_credit, limit 10 with state hard gives stopped. A valid key is on offer both times,
  // so asking too early would show in the count.
  scenario({{"left_usd_micros", 0}, {"state", "ok"}, {"limit_usd_micros", 0}}, ready(wall_clock_us() + 1'800'000'000));
  EXPECT_FALSE(gateway_state_read());
  EXPECT_EQ(gateway_refusal_reason(), "no_credit");
  scenario({{"left_usd_micros", 0}, {"state", "hard"}, {"limit_usd_micros", 10}},
           ready(wall_clock_us() + 1'800'000'000));
  EXPECT_FALSE(gateway_state_read());
  EXPECT_EQ(gateway_refusal_reason(), "stopped");
  EXPECT_EQ(gateway_state_summary(true), gateway_answer(true, true, "stopped", "top_up"));
  EXPECT_EQ(key_requests(), 0u);

  // The usage names the gateway: the agent's helper asks for the key itself.
  scenario(kCredit, ready(wall_clock_us() + 1'800'000'000), {{"gateway_base_url", "https://gw.usage.example"}});
  auto access = gateway_state_read();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->base_url, "https://gw.usage.example");
  // No key was fetched, so there is no expiry to report; gateway_env then uses its 58 minutes.
  EXPECT_FALSE(access->expires_at_us);
  EXPECT_EQ(key_requests(), 0u);
  EXPECT_EQ(gateway_state_summary(false), gateway_answer(true, true, "ready"));
}

TEST_F(GatewayRead, AKeyOfAnotherAccountIsNeverUsed) {
  scenario(kCredit, ready(wall_clock_us() + 1'800'000'000));
  ASSERT_TRUE(gateway_state_read());
  write_refusal_file(refusal, gateway_answer(true, true, "forbidden"), wall_clock_us());
  // The switch from account a to account b is the change under test. Each call takes the
  // generation that is current at that moment.
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "a"}}, account_generation());
  note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "b"}}, account_generation());
  EXPECT_FALSE(std::filesystem::exists(refusal));  // the account change ended the refusal
  // The first key has almost 30 minutes left, so the account and not the time makes it unusable.
  EXPECT_FALSE(cached_gateway_key(wall_clock_us()));
  ASSERT_TRUE(gateway_state_read());
  EXPECT_EQ(key_requests(), 2u);
}

// The key helper, run as Claude Code runs it: the application's own mode.
const std::string kKeyHelper = std::string(ONDREL_TEST_BINARY_DIR) + "/ondrel-workspace gateway-key";
struct ModeRun {
  int status = -1;
  std::string out, err;
};
// Claude Code hands the helper the session's environment, which came from
// the login shell: the stand-in is on its PATH.
ModeRun run_mode(const StandinWorld& sb, const std::string& helper, const std::string& args) {
  const std::string err_file = sb.path("mode.err").string();
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY PATH='" + sb.bin.string() + "':\"$PATH\" " + helper + " " +
                    args + " 2>" + err_file;
  FILE* p = popen(cmd.c_str(), "r");
  ModeRun r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // pclose waits for the command to end, so mode.err is complete when it is read below.
  int st = pclose(p);
  // A shell ended by a signal has no exit code; -1 keeps that apart from the 0 and 1 expected
  // here.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = sb.read("mode.err");
  return r;
}

TEST(GatewayKeyMode, PrintsOnlyTheKeyOrTheSentence) {
  const std::string& helper = kKeyHelper;
  StandinWorld w;
  const std::string refusal = (w.data / "gateway-refusal.json").string();
  // A file that exists beforehand makes its removal after a successful key visible.
  w.write("data/gateway-refusal.json", "{}");

  w.scenario({{"gateway_key", {{"json", ready(wall_clock_us() + 3'600'000'000, "sk-gw-abc")}}}});
  ModeRun r = run_mode(w, helper, "'" + refusal + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sk-gw-abc\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(refusal));

  w.scenario({{"gateway_key", {{"json", key_doc("too_many_keys", {{"retry_after_s", 120}})}}}});
  // The helper stamps the expiry by its own clock, so the test brackets it between the time before
  // the run and the time after it, each plus the 120 seconds of the answer.
  const int64_t before = wall_clock_us();
  r = run_mode(w, helper, "'" + refusal + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Too many sessions on this computer use your Ondrel balance at once (end one, or try again in a few "
            "minutes). Start a new session: it uses your own subscription.\n");
  Json file = json::parse(w.read("data/gateway-refusal.json")).value_or(Json());
  EXPECT_EQ(file["state"], "too_many_keys");
  EXPECT_GE(file["expires_at_us"].get<int64_t>(), before + 120'000'000);
  EXPECT_LE(file["expires_at_us"].get<int64_t>(), wall_clock_us() + 120'000'000);

  // A relative name, another file name or no argument: nothing is written.
  w.scenario({{"gateway_key", {{"json", key_doc("not_configured", {{"available", false}})}}}});
  std::filesystem::remove(refusal);
  for (std::string arg :
       std::vector<std::string>{"gateway-refusal.json", "'" + (w.data / "other.json").string() + "'", std::string()}) {
    r = run_mode(w, helper, arg);
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_EQ(r.err,
              "Ondrel did not hand over a key for your balance. Start a new session: it uses your own subscription.\n");
    EXPECT_FALSE(std::filesystem::exists(refusal)) << arg;
    EXPECT_FALSE(std::filesystem::exists(w.data / "other.json")) << arg;
  }
  // The same answer with the full path is recorded, so it was the argument that held back the
  // writes in the loop.
  r = run_mode(w, helper, "'" + refusal + "'");
  EXPECT_EQ(json::parse(w.read("data/gateway-refusal.json")).value_or(Json())["state"], "not_configured");

  // An answer cut at the run's cap is no answer: the refusal stays as it was.
  w.scenario({{"gateway_key", {{"json", key_doc("stopped")}, {"pad_bytes", (16 << 20) + 1}}}});
  // The padding is one byte more than 16 MiB. Had the answer counted, stopped would have ended the
  // refusal instead of leaving not_configured in place.
  r = run_mode(w, helper, "'" + refusal + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Ondrel did not hand over a key for your balance. Start a new session: it uses your own subscription.\n");
  EXPECT_EQ(json::parse(w.read("data/gateway-refusal.json")).value_or(Json())["state"], "not_configured");

  // The tool is missing: the sentence, and the refusal stays as it was.
  w.uninstall();
  r = run_mode(w, helper, "'" + refusal + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Ondrel did not hand over a key for your balance. Start a new session: it uses your own subscription.\n");
  EXPECT_TRUE(std::filesystem::exists(refusal));
}

}  // namespace
}  // namespace ondrel

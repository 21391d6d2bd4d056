#include "features/landing/landing_source.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "../../support/command_call.hpp"
#include "../../support/sandbox.hpp"
#include "../../support/test_support.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/hotspot_hints/hotspots.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::landing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One read, its answer as the page receives it.
std::pair<Json, ReadClass> fetch() {
  auto [answer, cls] = fetch_landing_status();
  return {write_record(answer), cls};
}

TEST(LandingSource, TeamAddressAndTokenRules) {
  const std::pair<std::string, bool> urls[] = {
      {"https://x", true},
      {"https://", false},
      {"https:///x", false},
      {"https://a b", false},
      {"http://example.com/", false},
      {"http://localhost.evil/", false},
      {"http://127.0.0.2/", false},
      {"http://u@localhost/", false},
      {"http://[::1/", false},
      {"http://localhost:8a/", false},
      {"http://LOCALHOST/", true},
      {"http://localhost:/", true},
      {"http://[::1]:8080/s", true},
      {"http://127.0.0.1?q", true},
      {"https://" + std::string(2041, 'a'), false},
      {"https://" + std::string(2040, 'a'), true},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(is_team_landing_url(url), ok) << url;
  EXPECT_TRUE(is_token_env_name("ONDREL_LANDING_TOKEN"));
  EXPECT_FALSE(is_token_env_name("ONDREL_LANDING_"));
  EXPECT_FALSE(is_token_env_name("ONDREL_LANDING_tok"));
  EXPECT_FALSE(is_token_env_name("LANDING_TOKEN"));
}

TEST(LandingSource, SplitCodeAndDelays) {
  EXPECT_EQ(split_http_code("{\"a\":1}\n200"), (std::pair<std::string, uint16_t>{"{\"a\":1}", 200}));
  EXPECT_EQ(split_http_code("x\n+200 ").second, 200);
  EXPECT_EQ(split_http_code("x\n-200").second, 0);
  EXPECT_EQ(split_http_code("x\nabc").second, 0);
  EXPECT_EQ(split_http_code("200"), (std::pair<std::string, uint16_t>{"", 200}));
  std::chrono::nanoseconds d = 5s;
  std::vector<double> waits;
  for (int i = 0; i < 5; ++i)
    waits.push_back(std::chrono::duration<double>(d = next_delay(ReadClass::unchanged, d)).count());
  EXPECT_EQ(waits, (std::vector<double>{7.5, 11.25, 16.875, 25.3125, 30}));
  d = 5s;
  waits.clear();
  for (int i = 0; i < 6; ++i)
    waits.push_back(std::chrono::duration<double>(d = next_delay(ReadClass::failing, d)).count());
  EXPECT_EQ(waits, (std::vector<double>{10, 20, 40, 80, 120, 120}));
  EXPECT_EQ(next_delay(ReadClass::failing, next_delay(ReadClass::absent, 5s)), 120s);
  EXPECT_EQ(next_delay(ReadClass::absent, 5s), 60s);
}

// The team's Landing address, served by its stand-in on loopback.
struct TeamServer {
  testing::Sandbox& box;
  process::Child child;
  int port = 0;
  explicit TeamServer(testing::Sandbox& b) : box(b) {
    box.write("status.json", "{\"v\":1}");
    auto c = process::spawn(
        process::Command::argv("python3", {std::string(ONDREL_TEST_SOURCE_DIR) + "/standins/landing/team_landing.py",
                                           box.path("seen").string(), box.path("status.json").string()}),
        process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
    child = std::move(*c);
    std::string line;
    char ch;
    while (::read(child.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    port = std::stoi(line);
  }
  ~TeamServer() { child.kill_group(SIGKILL); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

TEST(LandingSource, TeamReadsThroughCurlConfigOnStandardInput) {
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", box.root.string());
  box.set_env("HOME", box.root.string());
  // A curl that writes down its arguments, then runs the real one.
  std::string real = process::resolve_program("curl", {"PATH=" + text::env_text("PATH").value_or("")});
  box.write("bin/curl", "#!/bin/sh\necho \"$@\" >> '" + box.path("argv").string() + "'\nexec '" + real + "' \"$@\"\n");
  fs::permissions(box.path("bin/curl"), fs::perms(0755));
  box.set_env("PATH", box.path("bin").string() + ":" + text::env_text("PATH").value_or(""));
  box.set_env("ONDREL_LANDING_TOKEN", "s3cret-token");
  TeamServer server(box);

  auto first = fetch();
  EXPECT_EQ(first.first, Json({{"ok", true}, {"present", false}, {"source", nullptr}, {"status", nullptr}}));
  EXPECT_EQ(first.second, ReadClass::absent);

  ASSERT_TRUE(save_landing_source("  " + server.url("200") + " ", " ONDREL_LANDING_TOKEN ").has_value());
  EXPECT_EQ(landing_source_view(),
            Json({{"source", "team"}, {"url", server.url("200")}, {"token_env", "ONDREL_LANDING_TOKEN"}}));
  auto [ok, cls] = fetch();
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["source"], "team");
  EXPECT_EQ(ok["hint"].get<std::string>().size(), 16u);
  EXPECT_EQ(cls, ReadClass::changed);
  EXPECT_EQ(fetch().second, ReadClass::unchanged);
  EXPECT_TRUE(latest_landing_snapshot());
  EXPECT_EQ(box.read("seen"), "Bearer s3cret-token\nBearer s3cret-token\n");
  EXPECT_EQ(box.read("argv"), "-q --config -\n-q --config -\n");

  box.write("status.json", R"({"v":1,"generated_at":"2020-01-01T00:00:00Z"})");
  auto stale = fetch().first;
  EXPECT_EQ(stale["error"], "Your team's Landing has not reported for over a day.");
  EXPECT_EQ(stale["stale"], true);
  EXPECT_FALSE(latest_landing_snapshot());

  const std::pair<std::string, std::string> codes[] = {
      {"401", "Your team's Ondrel refused the Landing status: check the sign-in."},
      {"403", "Your team's Ondrel refused the Landing status: check the sign-in."},
      {"404", "Your team's Ondrel has no Landing status yet."},
      {"500", "Could not reach your team's Ondrel for Landing."},
  };
  for (const auto& [code, sentence] : codes) {
    ASSERT_TRUE(save_landing_source(server.url(code), std::nullopt).has_value());
    auto [answer, c] = fetch();
    EXPECT_EQ(answer, Json({{"ok", false},
                            {"present", true},
                            {"source", "team"},
                            {"status", nullptr},
                            {"error", sentence},
                            {"stale", false}}));
    EXPECT_EQ(c, ReadClass::failing);
  }
  // Without a token variable no Authorization header goes out.
  EXPECT_EQ(box.read("seen").substr(box.read("seen").size() - 2), "-\n");

  // A server that never answers: curl gives up after its time limit.
  ASSERT_TRUE(save_landing_source(server.url("silent"), std::nullopt).has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch().first["error"], "Could not reach your team's Ondrel for Landing.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  EXPECT_EQ(
      save_landing_source("http://example.com/", std::nullopt).error(),
      "The team address must start with https:// (http:// only for this computer: localhost, 127.0.0.1 or [::1]).");
  EXPECT_EQ(save_landing_source("https://x", std::string("ondrel_landing_x")).error(),
            "The sign-in variable must start with ONDREL_LANDING_ and hold only A-Z, 0-9 and _ (for example "
            "ONDREL_LANDING_TOKEN).");
  EXPECT_EQ(Json::parse(box.read("com.ondrel.workspace/landing.json"))["url"], server.url("silent"));
  EXPECT_EQ(save_landing_source("   ", std::nullopt).value(), Json({{"source", nullptr}}));
  EXPECT_FALSE(fs::exists(box.path("com.ondrel.workspace/landing.json")));
  EXPECT_TRUE(save_landing_source(std::nullopt, std::nullopt).has_value());
}

// A curl that answers 200 with a status, whose end nobody can learn when the
// system collects it by itself (SIGCHLD ignored): no answer, not a status.
TEST(LandingSource, ACurlThatCannotBeWaitedForIsNoAnswer) {
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", box.root.string());
  box.set_env("HOME", box.root.string());
  box.write("bin/curl", "#!/bin/sh\ncat > /dev/null\nprintf '{\"v\":1}\\n200'\n");
  fs::permissions(box.path("bin/curl"), fs::perms(0755));
  box.set_env("PATH", box.path("bin").string() + ":" + text::env_text("PATH").value_or(""));
  ASSERT_TRUE(save_landing_source("https://landing.test/status", std::nullopt).has_value());
  EXPECT_EQ(fetch().first["ok"], true);

  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto [answer, cls] = fetch();
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(answer["error"], "Could not reach your team's Ondrel for Landing.") << answer.dump();
  EXPECT_EQ(cls, ReadClass::failing);
}

// The task lookup as the page receives it.
Json lookup(uint64_t number, const std::optional<std::string>& branch, const std::optional<std::string>& project) {
  return write_record(find_task_landing(number, branch, project));
}

TEST(LandingSource, LocalFileTaskLookupAndPollerWake) {
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", box.root.string());
  box.set_env("HOME", box.root.string());
  box.write("com.ondrel.workspace/queue/etc/ondrel-host.toml", "");
  auto answer = fetch().first;
  EXPECT_EQ(answer["error"], "Landing has no status on this computer yet.");
  EXPECT_EQ(lookup(1, std::nullopt, std::nullopt), Json({{"found", false}}));

  Json status = {{"v", 1},
                 {"projects",
                  {{{"name", "One"},
                    {"queue", {{{"number", 5}, {"state", "waiting"}, {"position", 3}, {"branch", "a"}}}},
                    {"hotspots", {{{"path", "src/x.rs"}, {"writes", 4}}}}},
                   {{"name", "Two"},
                    {"queue", {{{"number", 5}, {"state", "landing"}, {"position", 1}, {"branch", "b"}}}},
                    {"last_landed", {{{"number", 8}, {"at", "2026-01-01T00:00:00Z"}}}}}}}};
  box.write("com.ondrel.workspace/queue/state/status.json", json::dump(status));
  answer = fetch().first;
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["source"], "local");
  // The hotspot hints see the same read.
  ASSERT_TRUE(hotspot_hints::latest_landing_snapshot());
  EXPECT_EQ(hotspot_hints::latest_landing_snapshot()->projects[0].hotspots.size(), 1u);

  EXPECT_EQ(lookup(5, std::nullopt, std::nullopt), Json({{"found", false}}));
  EXPECT_EQ(lookup(5, std::string(" a "), std::nullopt)["landing"]["position"], 3);
  auto two = lookup(5, std::nullopt, std::string("two"));
  EXPECT_EQ(two["landing"]["project"], "Two");
  EXPECT_EQ(two["landing"]["position"], nullptr);
  EXPECT_EQ(lookup(8, std::nullopt, std::nullopt)["landing"], Json({{"project", "Two"},
                                                                    {"forge", ""},
                                                                    {"target_branch", ""},
                                                                    {"number", 8},
                                                                    {"state", "landed"},
                                                                    {"reason", nullptr},
                                                                    {"since", "2026-01-01T00:00:00Z"},
                                                                    {"position", nullptr}}));

  box.write("com.ondrel.workspace/queue/state/status.json", R"({"v":1,"generated_at":"2020-01-01T00:00:00Z"})");
  answer = fetch().first;
  EXPECT_EQ(answer["error"], "Landing on this computer has not reported for over a day.");
  EXPECT_EQ(answer["stale"], true);
  EXPECT_FALSE(hotspot_hints::latest_landing_snapshot());

  // The poller emits an answer that differs from the kept one, then a
  // change soon after a wake.
  box.write("com.ondrel.workspace/queue/state/status.json", R"({"v":1,"mode":"first"})");
  testing::FakeApp app;
  std::atomic<bool> running{true};
  std::thread poller([&] { run_landing_poller(app, [&] { return running.load(); }); });
  auto wait_events = [&](size_t n) {
    ondrel::testing::eventually([&] { return testing::events_named(app, "landing-status").size() >= n; }, 20s, 20ms);
    return testing::events_named(app, "landing-status");
  };
  ASSERT_EQ(wait_events(1).size(), 1u);
  EXPECT_EQ(wait_events(1)[0]["status"]["mode"], "first");
  box.write("com.ondrel.workspace/queue/state/status.json", R"({"v":1,"mode":"new"})");
  auto woken = std::chrono::steady_clock::now();
  wake_landing_poller();
  auto events = wait_events(2);
  // Unwoken, the poller would read again only after its 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 4s);
  running = false;
  poller.join();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"]["mode"], "new");
}

}  // namespace
}  // namespace ondrel::landing

namespace ondrel::landing {
namespace {

TEST(LandingCommands, AnswerThroughTheDispatcher) {
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", box.root.string());
  box.set_env("HOME", box.root.string());
  TerminalService terminals;
  Dispatcher d;
  testing::register_every_command(d, terminals);
  auto set = testing::call_command(d, "landing_source_set",
                                   {{"url", " https://team.test/landing "}, {"tokenEnv", nullptr}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.value(), Json({{"source", "team"}, {"url", "https://team.test/landing"}, {"token_env", nullptr}}));
  EXPECT_EQ(box.read("com.ondrel.workspace/landing.json"), "{\n  \"url\": \"https://team.test/landing\"\n}");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testing::mode_of(box.path("com.ondrel.workspace/landing.json")), 0666u & ~mask);
  EXPECT_EQ(testing::call_command(d, "landing_source", Json::object()).value(), set.value());
  EXPECT_FALSE(testing::call_command(d, "landing_task", Json::object()).ok);
  auto answer = testing::call_command(d, "landing_answer", {{"id", "x"}, {"choice", "open-both"}});
  EXPECT_EQ(answer.text, "The Landing host is not set up on this computer.");
  auto lands = testing::call_command(d, "tamber_task_lands", {{"tasks", Json::array()}});
  EXPECT_EQ(lands.value(), Json({{"present", false}}));
}

}  // namespace
}  // namespace ondrel::landing

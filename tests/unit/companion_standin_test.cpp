// The companion tool client against the stand-in `ondrel` on a test login
// PATH: lookup, runners, the service connection, routes and the own daemon.
#include <gtest/gtest.h>

#include <thread>

#include "support/companion_test_support.hpp"
#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/routes.hpp"
#include "app/modes.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/own_daemon.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::StandinWorld;
using testing::read_text;
using testing::write_text;

TEST(CompanionLookup, LoginPathFindsTheToolAndTheCacheFollowsIt) {
  StandinWorld w;
  auto found = locate_ondrel_program();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (w.bin / "ondrel").string());
  EXPECT_EQ(login_env_var("HOME"), w.home.string());
  // A variable set blank here is none, whatever the login shell says.
  w.set_env("ONDREL_DATA_DIR", "  ");
  EXPECT_EQ(login_env_var("ONDREL_DATA_DIR"), std::nullopt);
  w.set_env("ONDREL_DATA_DIR", " " + w.data.string() + " ");
  EXPECT_EQ(ondrel_data_dir(), w.data);
  EXPECT_EQ(ondrel_data_dir_lookup(), std::vector<fs::path>{w.data});

  w.uninstall();
  EXPECT_EQ(locate_ondrel_program(), std::nullopt);
  w.install();  // a failed search is not remembered
  EXPECT_EQ(locate_ondrel_program(), found);
}

TEST(CompanionRunners, JsonRunEnvironmentAndStatistics) {
  StandinWorld w("export NO_COLOR=0\n");
  auto a = run_ondrel_json({"_emit", "--out", R"({"a":1})", "--out", "progress 10%", "--exit", "3"}, 10s,
                           std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, Json::parse(R"({"a":1})"));
  auto runs = w.runs({"_emit"});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"]["NO_COLOR"], "1");
  EXPECT_EQ(runs[0]["env"]["ONDREL_NO_UPDATE_CHECK"], "1");
  EXPECT_EQ(runs[0]["cwd"], w.home.string());
  auto stats = call_stats_snapshot().labels.at("cli _emit");
  EXPECT_EQ(stats.failures, 0u);  // a value was found, the exit status does not count

  EXPECT_FALSE(run_ondrel_json({"_emit", "--out", "[1]", "--out", "no object"}, 10s, std::nullopt));
  auto capped = run_ondrel_capped({"_emit", "--out-bytes", "100"}, std::nullopt, 10s, 99);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->stderr_text, "ondrel output exceeds the 99-byte limit and was not read");
}

TEST(CompanionRunners, CliAndShellLineRuns) {
  StandinWorld w;
  fs::path project = w.root / "project";
  fs::create_directories(project);
  auto out = run_ondrel_cli({"_emit", "--out", "hi", "--err", "note"}, project.string(), std::string("input"), 10s,
                            {{"EXTRA", "1"}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "hi\n");
  EXPECT_EQ(out->stderr_bytes, "note\n");
  auto run = w.runs({"_emit"}).back();
  EXPECT_EQ(run["cwd"], project.string());
  EXPECT_EQ(run["env"]["ONDREL_PROJECT_ROOT"], project.string());
  EXPECT_EQ(run["env"]["NO_COLOR"], "1");

  auto slow = run_ondrel_cli({"_emit", "--sleep-ms", "3000"}, project.string(), std::nullopt, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "ondrel did not answer in time");

  // A plain line runs the program directly; one that needs the shell runs in
  // the login shell, which finds the tool on its PATH.
  auto line = run_ondrel_shell_line("ondrel _emit --out 'a b'\\''c'", project.string());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->stdout_bytes, "a b'c\n");
  auto piped = run_ondrel_shell_line("ondrel _emit --out piped | tr a-z A-Z", project.string());
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->stdout_bytes, "PIPED\n");
  EXPECT_GE(call_stats_snapshot().labels.at("cli ").calls, 1u);  // "_emit" is no command word

  w.uninstall();
  forget_ondrel_location();
  auto missing = run_ondrel_cli({"x"}, project.string(), std::nullopt, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ondrel was not found on this computer");
  auto missing_line = run_ondrel_shell_line("ondrel x | cat; exit 127", project.string());
  ASSERT_TRUE(missing_line);
  EXPECT_FALSE(missing_line->success);
  EXPECT_NE(missing_line->stderr_bytes.find("ondrel"), std::string::npos);
}

TEST(CompanionRunners, CapabilityProbesAreKept) {
  StandinWorld w;
  EXPECT_TRUE(supports_print_socket());
  auto program = *locate_ondrel_program();
  EXPECT_TRUE(cli_supports_client_calls(program));
  w.scenario({{"no_print_socket", true}, {"no_client", true}});
  EXPECT_TRUE(supports_print_socket());  // once per process
  EXPECT_TRUE(cli_supports_client_calls(program));  // once per copy
  EXPECT_EQ(w.runs({"serve", "--help"}).size(), 1u);
  reset_runner_probes_for_tests();
  EXPECT_FALSE(supports_print_socket());
  EXPECT_FALSE(cli_supports_client_calls(program));
  EXPECT_FALSE(cli_supports_client_calls(w.root / "missing"));
}

TEST(CompanionService, StartsRecordsCallsAndStopsItsOwnDaemon) {
  StandinWorld w;
  set_service_data_folder(w.app);
  auto handle = connect_service(false);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->socket, w.socket());
  EXPECT_EQ(handle->capabilities["kind"], "capabilities");
  EXPECT_EQ(w.runs({"serve", "--daemon"}).size(), 1u);
  auto pid = w.daemon_pid();
  ASSERT_TRUE(pid);
  // The daemon is the application's own: recorded with its identity.
  auto record = parse_own_daemon_record(read_text(w.app / kOwnDaemonFile));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->pid, static_cast<uint32_t>(*pid));
  EXPECT_EQ(record->data_dir, fs::canonical(w.data).string());
  EXPECT_TRUE(is_daemon_command_line(record->command)) << record->command;
  EXPECT_EQ(fs::status(w.app / kOwnDaemonFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Served from the cache afterwards.
  ASSERT_TRUE(connect_service(true));
  EXPECT_EQ(w.requests("GET", "/v1/local/capabilities"), 1u);
  EXPECT_EQ(probe_service(), std::make_pair(true, true));

  // Routes by kind.
  auto post = service_post_kind("agent.post", {{"project_root", "/p q"}, {"text", "hi"}});
  ASSERT_EQ(post.kind, ServiceReply::Kind::Answered);
  EXPECT_TRUE(post.answer.ok);
  EXPECT_EQ(w.requests("POST", "/v1/local/agent/post?project_root=%2Fp%20q"), 1u);
  EXPECT_EQ(service_post_kind("agent.post", {{"text", "no root"}}).kind, ServiceReply::Kind::None);
  auto refused = service_post_kind("bus.claim", {{"standin_error", {{"code", "taken"}, {"message", "Taken."}}}});
  ASSERT_EQ(refused.kind, ServiceReply::Kind::Answered);
  EXPECT_FALSE(refused.answer.ok);
  EXPECT_EQ(parse_service_error(Json::parse(refused.answer.text), "x"),
            Json::parse(R"({"ok":false,"code":"taken","error":"Taken."})"));
  EXPECT_EQ(w.requests("POST", "/v1/local/bus/claim?project_root="), 1u);
  EXPECT_EQ(service_post_kind_template("cloud.computer.ack", "/v1/local/cloud/computers/{id}/stop", "c 1", {}).kind,
            ServiceReply::Kind::Answered);
  EXPECT_EQ(w.requests("POST", "/v1/local/cloud/computers/c%201/stop"), 1u);
  EXPECT_EQ(service_post_kind_path("queens.list", "/v1/local/queens/remove", {}).kind, ServiceReply::Kind::Answered);
  EXPECT_TRUE(offers_chat_prepare(2));

  auto got = service_get("decisions.list", std::nullopt, {{"project_root", "/p"}, {"limit", "--all"}}, 5s);
  ASSERT_EQ(got.kind, GetOutcome::Kind::Answered);
  EXPECT_EQ(Json::parse(got.answer.text)["path"], "/v1/local/decisions?project_root=%2Fp");
  EXPECT_EQ(call_stats_snapshot().labels.at("socket GET decisions.list").failures, 0u);

  auto tool = service_tool_call("echo", {{"q", 1}}, std::string("/p"), true);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->status, 200);
  auto logged = w.log();
  auto last_tool = std::find_if(logged.rbegin(), logged.rend(),
                                [](const Json& e) { return e.value("path", "") == "/v1/tools/call"; });
  ASSERT_NE(last_tool, logged.rend());
  EXPECT_EQ(json::dump((*last_tool)["body"]), R"({"name":"echo","arguments":{"q":1},"projectRoot":"/p"})");

  // An older daemon without the route: none, and the handle is dropped.
  w.scenario({{"status", {{"/v1/local/bus/release", 404}, {"/v1/local/knowledge/removed", 502}}}});
  EXPECT_EQ(service_post_kind("bus.release", {}).kind, ServiceReply::Kind::None);
  EXPECT_EQ(cached_service_handle(true).state, CacheState::Empty);
  auto bad = service_post_kind("knowledge.removed", {{"project_root", "/p"}});
  ASSERT_EQ(bad.kind, ServiceReply::Kind::Failed);
  EXPECT_EQ(bad.message, "the Ondrel service answered 502");
  EXPECT_EQ(w.requests("GET", "/v1/local/capabilities"), 2u);  // read again after the drop

  // The exit stops exactly this daemon, by asking it first.
  stop_own_daemon(w.app / kOwnDaemonFile);
  EXPECT_FALSE(fs::exists(w.app / kOwnDaemonFile));
  EXPECT_FALSE(StandinWorld::alive(*pid));
  EXPECT_EQ(w.requests("POST", "/v1/shutdown"), 1u);
}

TEST(CompanionService, QuietGateAndRefusedDocument) {
  StandinWorld w;
  write_text(w.app / "ondrel-service-stopped", "stopped in Settings > Ondrel\n");
  set_service_data_folder(w.app);
  EXPECT_TRUE(service_quiet());
  EXPECT_FALSE(connect_service(false));
  EXPECT_EQ(cached_service_handle(false).state, CacheState::Negative);
  EXPECT_TRUE(w.runs({"serve", "--daemon"}).empty());
  auto health = service_health_probe(600ms);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), "nothing listens on " + w.socket());
  EXPECT_EQ(service_health_probe(0s).error(), "no attempt fit in the time limit");

  set_service_quiet(false);
  EXPECT_FALSE(fs::exists(w.app / "ondrel-service-stopped"));
  // A start that brings nothing up closes the gate for 300 seconds.
  w.scenario({{"daemon_no_start", true}});
  EXPECT_FALSE(connect_service(true));
  forget_service_handle();
  EXPECT_FALSE(connect_service(true));
  EXPECT_EQ(w.runs({"serve", "--daemon"}).size(), 1u);
  set_service_quiet(true);
  EXPECT_EQ(read_text(w.app / "ondrel-service-stopped"), "stopped in Settings > Ondrel\n");

  // A daemon that another program started is used, and never recorded.
  w.scenario({{"capabilities_kind", "other"}});
  ASSERT_EQ(std::system((w.bin.string() + "/ondrel serve --daemon 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(connect_service(false));
  EXPECT_EQ(cached_service_socket(), w.socket());
  EXPECT_EQ(probe_service(), std::make_pair(true, false));
  // The tool call falls back to the socket of the refused document.
  auto tool = service_tool_call("fail", Json::object(), std::nullopt, false);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->status, 400);
  EXPECT_FALSE(fs::exists(w.app / kOwnDaemonFile));

  fs::path up = w.root / "up.ok";
  write_up_check(up);
  EXPECT_EQ(read_text(up), "up\n");
  w.scenario({{"hang", true}});
  auto hung = service_health_probe(2500ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with(w.socket() + " took the connection but gave no answer (")) << hung.error();
  auto timed = service_get_path(w.socket(), "/health", "health", 300ms);
  EXPECT_EQ(timed.kind, GetOutcome::Kind::TimedOut);
  EXPECT_EQ(service_get_path((w.root / "none.sock").string(), "/", "x", 1s).failure, std::nullopt);
}

TEST(CompanionService, CallersThatDoNotWaitAnswerAtOnceDuringAStart) {
  StandinWorld w;
  w.scenario({{"daemon_no_start", true}});  // the start brings nothing up: a 3-second wait
  std::thread starter([] { EXPECT_FALSE(connect_service(true)); });
  while (w.runs({"serve", "--daemon"}).empty()) std::this_thread::sleep_for(10ms);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect_service(false));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(connect_service(true));  // waits, and takes the outcome stored
  starter.join();
  EXPECT_EQ(w.runs({"serve", "--daemon"}).size(), 1u);
  EXPECT_EQ(cached_service_handle(false).state, CacheState::Negative);
}

TEST(OwnDaemon, RecordingRefusesWhatIsNotNewOrNotOurs) {
  StandinWorld w;
  ASSERT_EQ(std::system((w.bin.string() + "/ondrel serve --daemon 2>/dev/null").c_str()), 0);
  auto snap = daemon_snapshot(w.data);
  ASSERT_TRUE(snap);
  fs::path record = w.app / kOwnDaemonFile;
  const std::vector<fs::path> folders{w.data};
  // Running before the start command: the same pid and start time.
  record_own_daemon_at(record, true, std::nullopt, {*snap}, w.socket(), folders);
  EXPECT_FALSE(fs::exists(record));
  record_own_daemon_at(record, false, std::nullopt, {}, w.socket(), folders);
  EXPECT_FALSE(fs::exists(record));
  record_own_daemon_at(record, true, snap->pid + 1, {}, w.socket(), folders);
  EXPECT_FALSE(fs::exists(record));
  record_own_daemon_at(record, true, std::nullopt, {}, (w.data / "other.sock").string(), folders);
  EXPECT_FALSE(fs::exists(record));
  w.set_env("ONDREL_DATA_DIR", (w.root / "elsewhere").string());  // outside the candidates
  record_own_daemon_at(record, true, std::nullopt, {}, w.socket(), folders);
  EXPECT_FALSE(fs::exists(record));
  w.set_env("ONDREL_DATA_DIR", w.data.string());
  record_own_daemon_at(record, true, snap->pid, {}, w.socket(), folders);
  ASSERT_TRUE(fs::exists(record));

  // A record whose start time no longer matches (a reused pid) is removed
  // and nothing is signalled.
  auto r = *parse_own_daemon_record(read_text(record));
  r.start = "Thu Jan  1 00:00:00 1970";
  write_text(record, json::dump(r.to_json(), 2));
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  stop_own_daemon(record);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(StandinWorld::alive(snap->pid));
  EXPECT_EQ(w.requests("POST", "/v1/shutdown"), 0u);

  // A record others may read is never acted on; a broken one is removed.
  write_text(record, json::dump(r.to_json(), 2));
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  stop_own_daemon(record);
  EXPECT_TRUE(fs::exists(record));
  write_text(record, "not json");
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  stop_own_daemon(record);
  EXPECT_FALSE(fs::exists(record));

  // A daemon that ignores the shutdown request and TERM still goes by KILL.
  w.stop_daemon();
  w.scenario({{"shutdown", "ignore"}, {"ignore_term", true}});
  ASSERT_EQ(std::system((w.bin.string() + "/ondrel serve --daemon 2>/dev/null").c_str()), 0);
  auto stubborn = daemon_snapshot(w.data);
  ASSERT_TRUE(stubborn);
  record_own_daemon_at(record, true, stubborn->pid, {}, w.socket(), folders);
  ASSERT_TRUE(fs::exists(record));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(mode_stop_own_daemon({w.app.string()}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_FALSE(StandinWorld::alive(stubborn->pid));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(mode_stop_own_daemon({w.app.string()}), 0);
}

TEST(OwnDaemon, CommandLinesPidsAndRecordText) {
  for (const char* line : {"/usr/local/bin/ondrel serve --_foreground-daemon",
                           "\"/opt/My Tools/ondrel\" serve --x --_foreground-daemon",
                           "/opt/My Tools/ondrel serve --_foreground-daemon", "C:\\Tools\\ONDREL.EXE serve --_foreground-daemon"})
    EXPECT_TRUE(is_daemon_command_line(line)) << line;
  for (const char* line : {"ondrel serve --daemon", "ondrel client --_foreground-daemon", "ondrelx serve --_foreground-daemon",
                           "\"/opt/ondrel serve --_foreground-daemon"})
    EXPECT_FALSE(is_daemon_command_line(line)) << line;

  EXPECT_EQ(parse_daemon_started_pid("ok\ndaemon started (PID 4242)\n"), 4242u);
  EXPECT_EQ(parse_daemon_started_pid("daemon started (PID  4242 )"), 4242u);
  EXPECT_EQ(parse_daemon_started_pid("daemon started (PID 1)"), std::nullopt);
  EXPECT_EQ(parse_daemon_started_pid("daemon started (PID )"), std::nullopt);
  EXPECT_EQ(parse_daemon_started_pid("started 4242"), std::nullopt);

  EXPECT_TRUE(is_daemon_socket_of("/a//b/daemon.sock", "/a/b/"));
  EXPECT_FALSE(is_daemon_socket_of("/a/b/other.sock", "/a/b"));

  testing::Sandbox sb;
  const fs::path& dir = sb.root;
  const std::pair<const char*, std::optional<uint32_t>> pids[] = {
      {" +42\n", 42u}, {"1", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt}, {"4x", std::nullopt}};
  for (auto [textual, pid] : pids) {
    write_text(dir / "daemon.pid", textual);
    EXPECT_EQ(read_daemon_pid(dir), pid) << textual;
  }
  write_text(dir / "daemon.pid", std::string(65, '1'));
  EXPECT_EQ(read_daemon_pid(dir), std::nullopt);
  fs::remove(dir / "daemon.pid");
  write_text(dir / "real.pid", "42");
  fs::create_symlink(dir / "real.pid", dir / "daemon.pid");
  EXPECT_EQ(read_daemon_pid(dir), std::nullopt);

  OwnDaemonRecord r{kOwnDaemonSchema, 77, "/d/daemon.sock", "/d", "start", "ondrel serve --_foreground-daemon"};
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"schema":"ondrel-code.own-daemon/1","pid":77,"socket":"/d/daemon.sock","data_dir":"/d","start":"start","command":"ondrel serve --_foreground-daemon"})");
  EXPECT_TRUE(parse_own_daemon_record(json::dump(r.to_json(), 2) + "\n\n"));
  std::string text = json::dump(r.to_json());
  EXPECT_FALSE(parse_own_daemon_record(text.substr(0, text.size() - 1) + R"(,"pid":78})"));
  Json missing = r.to_json();
  missing.erase("start");
  EXPECT_FALSE(parse_own_daemon_record(json::dump(missing)));
  Json wrong = r.to_json();
  wrong["pid"] = "77";
  EXPECT_FALSE(parse_own_daemon_record(json::dump(wrong)));
}

}  // namespace
}  // namespace ondrel

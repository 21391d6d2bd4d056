#include "features/companion/client/own_daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app_api/modes.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace ondrel::testing;

TEST(OwnDaemon, RecordingRefusesWhatIsNotNewOrNotOurs) {
  StandinWorld w;
  ASSERT_EQ(std::system((w.bin.string() + "/ondrel serve --daemon 2>/dev/null").c_str()), 0);
  // The start command may return before the daemon has written what
  // names it: wait for that, as a start that follows would.
  auto snap = daemon_snapshot(w.data);
  for (int i = 0; !snap && i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    snap = daemon_snapshot(w.data);
  }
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
  // The record is written through a temporary name of its own: whatever
  // holds "<name>.tmp" is neither in the way nor touched.
  fs::create_directories(fs::path(record) += ".tmp");
  record_own_daemon_at(record, true, snap->pid, {}, w.socket(), folders);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::is_directory(fs::path(record) += ".tmp"));
  fs::remove(fs::path(record) += ".tmp");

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

  // A record others may read is never acted on; a broken one is removed,
  // one over the size cap left where it is.
  write_text(record, json::dump(r.to_json(), 2));
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  stop_own_daemon(record);
  EXPECT_TRUE(fs::exists(record));
  // Nor is one with a second hard link: it is not this app's alone.
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_hard_link(record, w.root / "record-twin");
  stop_own_daemon(record);
  EXPECT_TRUE(fs::exists(record));
  fs::remove(w.root / "record-twin");
  write_text(record, "not json");
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  stop_own_daemon(record);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(fs::path(record) += ".damaged"));
  write_text(record, std::string(16385, ' '));
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  stop_own_daemon(record);
  EXPECT_EQ(fs::file_size(record), 16385u);
  fs::remove(record);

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
  for (const char* line :
       {"/usr/local/bin/ondrel serve --_foreground-daemon", "\"/opt/My Tools/ondrel\" serve --x --_foreground-daemon",
        "/opt/My Tools/ondrel serve --_foreground-daemon", "C:\\Tools\\ONDREL.EXE serve --_foreground-daemon"})
    EXPECT_TRUE(is_daemon_command_line(line)) << line;
  for (const char* line : {"ondrel serve --daemon", "ondrel client --_foreground-daemon",
                           "ondrelx serve --_foreground-daemon", "\"/opt/ondrel serve --_foreground-daemon"})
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
  // A pid file with a second hard link is not ours alone.
  fs::remove(dir / "daemon.pid");
  fs::create_hard_link(dir / "real.pid", dir / "daemon.pid");
  EXPECT_EQ(read_daemon_pid(dir), std::nullopt);
  fs::remove(dir / "real.pid");
  EXPECT_EQ(read_daemon_pid(dir), 42u);

  OwnDaemonRecord r{kOwnDaemonSchema, 77, "/d/daemon.sock", "/d", "start", "ondrel serve --_foreground-daemon"};
  EXPECT_EQ(
      json::dump(r.to_json()),
      R"({"schema":"ondrel-code.own-daemon/1","pid":77,"socket":"/d/daemon.sock","data_dir":"/d","start":"start","command":"ondrel serve --_foreground-daemon"})");
  EXPECT_TRUE(parse_own_daemon_record(json::dump(r.to_json(), 2) + "\n\n"));
  std::string text = json::dump(r.to_json());
  EXPECT_FALSE(parse_own_daemon_record(text.substr(0, text.size() - 1) + R"(,"pid":78})"));
  // A member the record does not know is skipped, whatever it holds.
  auto noted = parse_own_daemon_record(text.substr(0, text.size() - 1) + R"(,"note":{"a":1,"a":2}})");
  ASSERT_TRUE(noted) << noted.error();
  EXPECT_EQ(noted->pid, 77u);
  Json missing = r.to_json();
  missing.erase("start");
  EXPECT_FALSE(parse_own_daemon_record(json::dump(missing)));
  Json wrong = r.to_json();
  wrong["pid"] = "77";
  EXPECT_FALSE(parse_own_daemon_record(json::dump(wrong)));
  // The array form of the six values reads the same; a value more or less does not.
  Json values = Json::array();
  const Json full = r.to_json();
  for (const auto& [k, v] : full.items()) values.push_back(v);
  auto from_array = parse_own_daemon_record(json::dump(values));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(json::dump(from_array->to_json()), json::dump(r.to_json()));
  values.push_back("x");
  EXPECT_FALSE(parse_own_daemon_record(json::dump(values)));
  for (Json pid : {Json(-1), Json(4294967296LL)}) {
    Json bad = r.to_json();
    bad["pid"] = pid;
    EXPECT_FALSE(parse_own_daemon_record(json::dump(bad)));
  }
}

}  // namespace
}  // namespace ondrel

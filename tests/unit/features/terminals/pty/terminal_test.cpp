#include "features/terminals/pty/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app_api/app_state.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/remote/host_session.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/service.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace std::chrono_literals;

namespace {

std::string decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                              &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// A page that, while told to, has not yet taken in what it was sent.
class ReceiptApp : public ondrel::testing::FakeApp {
 public:
  void emit_with_receipt(std::string_view event, const Json& payload, std::function<void()> receipt) override {
    emit(event, payload);
    std::unique_lock lk(receipts_mu_);
    if (holding_) {
      held_.push_back(std::move(receipt));
      return;
    }
    lk.unlock();
    if (receipt) receipt();
  }
  void hold() {
    std::lock_guard lk(receipts_mu_);
    holding_ = true;
  }
  void let_go() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lk(receipts_mu_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& r : held)
      if (r) r();
  }

 private:
  std::mutex receipts_mu_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

// A page that reads output streams: what it opened gets the output instead
// of events, held until the page takes it in.
class StreamApp : public ReceiptApp {
 public:
  bool stream_output(std::string_view stream, std::string_view bytes, std::function<void()> receipt) override {
    std::lock_guard lk(streams_mu_);
    if (!open_.contains(std::string(stream))) return false;
    untaken_[std::string(stream)] += bytes;
    receipts_.push_back(std::move(receipt));
    return true;
  }
  void end_output(std::string_view stream, std::function<void()> done) override {
    std::unique_lock lk(streams_mu_);
    if (!open_.contains(std::string(stream))) {
      lk.unlock();
      done();
      return;
    }
    ends_[std::string(stream)] = std::move(done);
  }
  void open(const std::string& stream) {
    std::lock_guard lk(streams_mu_);
    open_.insert(stream);
  }
  // Takes in what waits: answers the bytes; the end follows once told.
  std::string take(const std::string& stream) {
    std::vector<std::function<void()>> receipts;
    std::function<void()> done;
    std::string bytes;
    {
      std::lock_guard lk(streams_mu_);
      receipts.swap(receipts_);
      bytes = std::exchange(untaken_[stream], {});
      if (auto it = ends_.find(stream); it != ends_.end()) {
        done = std::move(it->second);
        ends_.erase(it);
        open_.erase(stream);
      }
    }
    for (auto& r : receipts) r();
    if (done) done();
    return bytes;
  }

 private:
  std::mutex streams_mu_;
  std::set<std::string> open_;
  std::map<std::string, std::string> untaken_;
  std::map<std::string, std::function<void()>> ends_;
  std::vector<std::function<void()>> receipts_;
};

struct Terminals {
  // Outlives what the destructor ends; holds what the terminals noted.
  TerminalService service;
  StreamApp app;
  TerminalTable table;

  ~Terminals() {
    app.let_go();
    std::vector<std::string> ids;
    {
      std::lock_guard lk(table.sessions->mu);
      for (auto& [id, s] : table.sessions->map) ids.push_back(id);
    }
    for (auto& id : ids) kill_pty_session(service, table, id);
    // Readers hold the app until they have seen the end of their terminal.
    EXPECT_TRUE(ondrel::testing::eventually([&] { return running_terminal_readers(service) == 0; }, 30s, 2ms));
  }

  std::expected<std::optional<uint32_t>, Failure> start(const std::string& id, std::vector<std::string> argv,
                                                        std::string cwd = "/") {
    TerminalLaunch l;
    l.argv = std::move(argv);
    l.cwd = std::move(cwd);
    l.cols = 80;
    l.rows = 24;
    return start_pty_session(service, table, app, id, std::move(l));
  }

  // Everything the session printed so far, decoded and in order.
  std::string output(const std::string& id, size_t* chunks = nullptr, size_t* largest = nullptr) {
    std::lock_guard lk(app.mu);
    std::string all;
    for (auto& [name, payload] : app.events) {
      if (name != "pty-output" || payload["id"] != id) continue;
      std::string bytes = decode(payload["data"].get<std::string>());
      if (chunks) ++*chunks;
      if (largest) *largest = std::max(*largest, bytes.size());
      all += bytes;
    }
    return all;
  }

  // The number of bytes the session printed so far, without decoding them.
  size_t output_size(const std::string& id) {
    std::lock_guard lk(app.mu);
    size_t n = 0;
    for (auto& [name, payload] : app.events) {
      if (name != "pty-output" || payload["id"] != id) continue;
      const auto& b64 = payload["data"].get_ref<const std::string&>();
      n += b64.size() / 4 * 3 - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0);
    }
    return n;
  }

  // Waits until the session has printed nothing new for half a second.
  bool wait_until_output_stops(const std::string& id) {
    size_t last = output_size(id);
    auto still_since = std::chrono::steady_clock::now();
    return wait_for(
        [&] {
          size_t now = output_size(id);
          if (now != last) {
            last = now;
            still_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - still_since > 500ms;
        },
        30s);
  }

  bool ended(const std::string& id) {
    std::lock_guard lk(table.sessions->mu);
    auto it = table.sessions->map.find(id);
    return it == table.sessions->map.end() || session_has_ended(it->second);
  }

  size_t exits(const std::string& id) {
    std::lock_guard lk(app.mu);
    size_t n = 0;
    for (auto& [name, payload] : app.events) n += name == "pty-exit" && payload["id"] == id;
    return n;
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return ondrel::testing::eventually(done, limit, 10ms);
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Terminals under keepers that this test program runs, their files in a
// sandbox; `lock` holds the instance lock (none when it was not taken) and
// is let go of after the terminals.
struct KeptTerminals {
  ondrel::testing::Sandbox sb;
  std::filesystem::path data = sb.mkdir("data");
  UniqueFd lock;
  Terminals t;

  KeptTerminals() {
    UniqueFd held(::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 || n <= 0) return;
    t.table.keeper_launch = KeeperLaunch{data / "kept", std::string(self, static_cast<size_t>(n))};
    lock = std::move(held);
  }
};

// A kept program that does not read (its terminal raw, so typed input
// waits instead of being dropped): its pid once it runs, else 0.
pid_t start_deaf(Terminals& t, const std::string& id) {
  auto pid = t.start(id, {"/bin/sh", "-c", "stty raw -echo; echo RE''ADY; exec sleep 600"});
  if (!pid || !*pid) {
    ADD_FAILURE() << (pid ? "no pid" : pid.error());
    return 0;
  }
  if (!t.wait_for([&] { return t.output(id).find("READY") != std::string::npos; })) return 0;
  return static_cast<pid_t>(**pid);
}

// Closing the session ends the program.
void close_deaf(Terminals& t, const std::string& id, pid_t pid) {
  kill_pty_session(t.service, t.table, id);
  EXPECT_TRUE(t.wait_for([&] { return !alive(pid); }, 10s));
  if (alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

TEST(Terminal, LargeOutputArrivesInOrderInBoundedChunks) {
  Terminals t;
  // 100,000 bytes in one write, without line feeds (the terminal would add
  // carriage returns).
  ASSERT_TRUE(t.start("big", {"python3", "-c", "import os; os.write(1, bytes(97 + i % 26 for i in range(100000)))"}));
  ASSERT_TRUE(t.wait_for([&] { return t.exits("big") == 1; }));
  size_t chunks = 0, largest = 0;
  std::string out = t.output("big", &chunks, &largest);
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(out, expected);
  EXPECT_GE(chunks, 2u);
  EXPECT_LE(largest, 65536u);
}

// A page that reads the session's output stream gets the bytes there, not
// as events, and hears of the end only once it has taken the last byte; a
// program that prints more than may wait meanwhile waits for the page.
TEST(Terminal, StreamedOutputArrivesWholeAndTheEndComesAfterIt) {
  Terminals t;
  t.app.open(pty_output_stream("s"));
  ASSERT_TRUE(t.start("s", {"python3", "-c",
                            "import os\n"
                            "for i in range(100): os.write(1, bytes(97 + (i + j) % 26 for j in range(100000)))"}));
  std::string got;
  ASSERT_TRUE(t.wait_for(
      [&] {
        got += t.app.take(pty_output_stream("s"));
        return t.exits("s") == 1;
      },
      60s));
  std::string expected;
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100000; ++j) expected += static_cast<char>('a' + (i + j) % 26);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(t.output_size("s"), 0u);  // no "pty-output" events

  // The end waits until the page has taken the last byte.
  t.app.open(pty_output_stream("e"));
  ASSERT_TRUE(t.start("e", {"printf", "last"}));
  ASSERT_TRUE(t.wait_for([&] { return t.ended("e"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.exits("e"), 0u);
  EXPECT_EQ(t.app.take(pty_output_stream("e")), "last");
  EXPECT_EQ(t.exits("e"), 1u);
}

TEST(Terminal, TypedInputAndResizeReachTheProgram) {
  Terminals t;
  ASSERT_TRUE(t.start("cat", {"cat"}));
  ASSERT_TRUE(write_to_terminal(t.table, "cat", "hello\n"));
  EXPECT_TRUE(t.wait_for([&] { return t.output("cat").find("hello\r\nhello\r\n") != std::string::npos; }))
      << t.output("cat");

  // The stored size is what was asked for; the terminal gets at least 10 x 2.
  ASSERT_TRUE(t.start("size", {"sh", "-c", "read x; stty size; read x; stty size"}));
  ASSERT_TRUE(resize_terminal(t.table, "size", 100, 30));
  ASSERT_TRUE(write_to_terminal(t.table, "size", "\n"));
  EXPECT_TRUE(t.wait_for([&] { return t.output("size").find("30 100") != std::string::npos; })) << t.output("size");
  ASSERT_TRUE(resize_terminal(t.table, "size", 5, 1));
  {
    std::lock_guard lk(t.table.sessions->mu);
    auto& s = t.table.sessions->map.at("size");
    EXPECT_EQ(s.cols, 5);
    EXPECT_EQ(s.rows, 1);
  }
  ASSERT_TRUE(write_to_terminal(t.table, "size", "\n"));
  EXPECT_TRUE(t.wait_for([&] { return t.output("size").find("2 10") != std::string::npos; })) << t.output("size");

  EXPECT_EQ(write_to_terminal(t.table, "nope", "x").error(), "no such session");
  EXPECT_EQ(resize_terminal(t.table, "nope", 80, 24).error().sentence, "no such session");
}

TEST(Terminal, KillSendsHangupToTheWholeGroup) {
  ondrel::testing::Sandbox sb;
  const auto& dir = sb.root;
  Terminals t;
  // A member of the program's group that reports the signal it gets.
  std::string script =
      "import os, signal, time\n"
      "def hup(*_):\n"
      "    open('got', 'w').write('HUP'); os._exit(0)\n"
      "signal.signal(signal.SIGHUP, hup)\n"
      "open('pid', 'w').write(str(os.getpid()))\n"
      "time.sleep(60)\n";
  auto pid = t.start("hup", {"sh", "-c", "python3 -c \"$0\" & wait", script}, dir.string());
  ASSERT_TRUE(pid && *pid);
  ASSERT_TRUE(t.wait_for([&] { return std::filesystem::exists(dir / "pid"); }));
  // The token given to the session's program ends with it.
  auto token = caller_registry().issue_session_token("hup", CallerKind::worker, LocalOrigin{**pid});
  ASSERT_TRUE(token);
  EXPECT_FALSE(kill_pty_session(t.service, t.table, "hup"));  // no host
  EXPECT_FALSE(caller_registry().find_token(*token));
  EXPECT_TRUE(t.wait_for([&] { return std::filesystem::exists(dir / "got"); }));
  EXPECT_FALSE(alive(static_cast<pid_t>(**pid)));  // the leader is killed and reaped
  EXPECT_TRUE(t.wait_for([&] { return t.exits("hup") == 1; }));
  std::lock_guard lk(t.table.sessions->mu);
  EXPECT_FALSE(t.table.sessions->map.contains("hup"));
}

// What a program prints as it ends on the hang-up is still shown.
TEST(Terminal, KillStillShowsTheProgramsLastWords) {
  Terminals t;
  ASSERT_TRUE(t.start("bye", {"python3", "-c",
                              "import os, signal, time\n"
                              "signal.signal(signal.SIGHUP, lambda *_: (os.write(1, b'LAST-WORDS'), os._exit(0)))\n"
                              "os.write(1, b'READY')\n"
                              "time.sleep(60)\n"}));
  ASSERT_TRUE(t.wait_for([&] { return t.output("bye").find("READY") != std::string::npos; }));
  kill_pty_session(t.service, t.table, "bye");
  ASSERT_TRUE(t.wait_for([&] { return t.exits("bye") == 1; }));
  EXPECT_NE(t.output("bye").find("LAST-WORDS"), std::string::npos) << t.output("bye");
}

TEST(Terminal, EndIsReportedOnceAndTheEntryStays) {
  Terminals t;
  // The program's caller token ends with it, and so does the session's
  // standing as a caller.
  auto pid = t.start("short", {"sh", "-c", "read x"});
  ASSERT_TRUE(pid && *pid);
  auto token = caller_registry().issue_session_token("short", CallerKind::worker, LocalOrigin{**pid});
  ASSERT_TRUE(token);
  caller_registry().equip_session("short", CallerKind::worker);
  ASSERT_TRUE(write_to_terminal(t.table, "short", "\n"));
  ASSERT_TRUE(t.wait_for([&] { return t.exits("short") == 1; }));
  EXPECT_FALSE(caller_registry().find_token(*token));
  EXPECT_FALSE(caller_registry().equipped_kind("short"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.exits("short"), 1u);
  {
    std::lock_guard lk(t.table.sessions->mu);
    ASSERT_TRUE(t.table.sessions->map.contains("short"));
    EXPECT_TRUE(session_has_ended(t.table.sessions->map.at("short")));
  }
  auto noted = noted_ended_sessions(t.service);
  EXPECT_NE(std::find(noted.begin(), noted.end(), "short"), noted.end());
}

TEST(Terminal, StartingAgainReplacesTheRunningTerminalSilently) {
  Terminals t;
  auto first = t.start("again", {"sleep", "60"});
  ASSERT_TRUE(first && *first);
  auto second = t.start("again", {"cat"});
  ASSERT_TRUE(second && *second);
  EXPECT_NE(**first, **second);
  EXPECT_FALSE(alive(static_cast<pid_t>(**first)));
  std::this_thread::sleep_for(200ms);
  // The old terminal's end is not taken for the end of the new one.
  EXPECT_EQ(t.exits("again"), 0u);
  ASSERT_TRUE(write_to_terminal(t.table, "again", "still here\n"));
  EXPECT_TRUE(t.wait_for([&] { return t.output("again").find("still here\r\nstill here") != std::string::npos; }));
}

// What the system said keeps its code beside the sentence.
TEST(Terminal, StartFailuresAreSentences) {
  Terminals t;
  ondrel::testing::Sandbox sb;
  const auto not_runnable = sb.write("plain.txt", "not a program");
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    Failure failure;
  };
  const Case cases[] = {
      {{}, "/", Failure("empty command")},
      {{"/nonexistent/program"}, "/", {ErrorCode::missing, "spawn: No such file or directory"}},
      {{"true"}, "/nonexistent-folder", {ErrorCode::missing, "spawn: No such file or directory"}},
      {{"true"}, "", {ErrorCode::missing, "spawn: No such file or directory"}},
      {{not_runnable.string()}, "/", {ErrorCode::permission_denied, "spawn: Permission denied"}},
  };
  for (const auto& c : cases) {
    auto started = t.start("e", c.argv, c.cwd);
    ASSERT_FALSE(started) << c.cwd;
    EXPECT_EQ(started.error(), c.failure) << c.cwd;
  }
  std::lock_guard lk(t.table.sessions->mu);
  EXPECT_TRUE(t.table.sessions->map.empty());
}

// Terminals in the application start through the spawn their state was
// given, at the launch's size; its failure is the start's.
TEST(Terminal, StartsThroughTheGivenSpawn) {
  struct Asked {
    std::vector<std::string> argv;
    uint16_t cols = 0, rows = 0;
  };
  auto asked = std::make_shared<std::vector<Asked>>();
  TerminalService service({}, [asked](const TerminalLaunch& l, uint16_t cols, uint16_t rows) {
    asked->push_back({l.argv, cols, rows});
    if (l.argv.front() == "refused") return std::expected<SpawnedTerminal, Failure>(std::unexpected(Failure("no pty")));
    return open_app_pty(l, cols, rows);
  });
  StreamApp app;
  TerminalTable table;
  TerminalLaunch l;
  l.argv = {"refused"};
  l.cols = 100;
  l.rows = 30;
  EXPECT_EQ(start_pty_session(service, table, app, "s", l).error(), Failure("no pty"));
  {
    std::lock_guard lk(table.sessions->mu);
    EXPECT_TRUE(table.sessions->map.empty());
  }
  l.argv = {"true"};
  l.cwd = "/";
  ASSERT_TRUE(start_pty_session(service, table, app, "s", l));
  ASSERT_EQ(asked->size(), 2u);
  EXPECT_EQ((*asked)[1].argv, std::vector<std::string>{"true"});
  EXPECT_EQ((*asked)[1].cols, 100);
  EXPECT_EQ((*asked)[1].rows, 30);
  kill_pty_session(service, table, "s");
  EXPECT_TRUE(ondrel::testing::eventually([&] { return running_terminal_readers(service) == 0; }, 30s, 2ms));
}

// A program that never reads its input must not hold up whoever types, nor
// other sessions.
TEST(Terminal, WritesNeverWaitForTheProgram) {
  Terminals t;
  ASSERT_TRUE(t.start("deaf", {"sleep", "60"}));
  ASSERT_TRUE(t.start("cat", {"cat"}));
  auto typing = std::async(std::launch::async, [&] {
    std::string piece(65536, 'x');
    std::string refusal;
    for (int i = 0; i < 80 && refusal.empty(); ++i)
      if (auto r = write_to_terminal(t.table, "deaf", piece); !r) refusal = r.error();
    return refusal;
  });
  ASSERT_EQ(typing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(typing.get(), "The session's program is not reading what you type, so this input was not sent.");
  ASSERT_TRUE(write_to_terminal(t.table, "cat", "other\n"));
  EXPECT_TRUE(t.wait_for([&] { return t.output("cat").find("other\r\nother") != std::string::npos; }));
}

TEST(Terminal, EnvironmentDropsInheritedAgentVariables) {
  ondrel::testing::EnvGuard inherited;
  inherited.set("CLAUDE_CODE_ENTRYPOINT", "cli");
  inherited.set("CLAUDE_CONFIG_DIR", "/cfg");
  inherited.set("CLAUDECODE", "1");
  inherited.set("ONDREL_SESSION_ID", "parent");
  auto env = terminal_environment({{"CLAUDECODE", "mine"}, {"TERM", "a"}, {"TERM", "b"}});
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/cfg"));
  EXPECT_TRUE(has("CLAUDECODE=mine"));
  EXPECT_TRUE(has("TERM=b"));
  EXPECT_FALSE(has("TERM=a"));
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("CLAUDE_CODE_ENTRYPOINT=")) << e;
    EXPECT_FALSE(e.starts_with("ONDREL_SESSION_ID=")) << e;
  }
}

TEST(Terminal, ExitEndsNotedSessions) {
  Terminals t;
  auto pid = t.start("noted", {"sleep", "60"});
  ASSERT_TRUE(pid && *pid);
  note_session_ended(t.service, "noted");
  end_noted_sessions(t.service, &t.table);
  EXPECT_FALSE(alive(static_cast<pid_t>(**pid)));
}

// A session ended on purpose and started again under its id (a restart) is
// one that runs on past the application, like every other kept session;
// the old terminal's late end does not put it back on the list either.
TEST(Terminal, StartingAnEndedIdAgainKeepsTheNewOneAtExit) {
  Terminals t;
  auto first = t.start("again", {"sleep", "60"});
  ASSERT_TRUE(first && *first);
  note_session_ended(t.service, "again");
  kill_pty_session(t.service, t.table, "again");
  auto second = t.start("again", {"sleep", "60"});
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(t.wait_for([&] { return running_terminal_readers(t.service) == 1; }, 10s));
  end_noted_sessions(t.service, &t.table);
  EXPECT_TRUE(alive(static_cast<pid_t>(**second)));
  // One noted after its start still ends with the application.
  note_session_ended(t.service, "again");
  end_noted_sessions(t.service, &t.table);
  EXPECT_TRUE(t.wait_for([&] { return !alive(static_cast<pid_t>(**second)); }, 10s));
}

// About 27 MB of output, far more than the page may have waiting.
constexpr int kFloodLines = 3000000;

// A program that prints faster than the page takes its output in waits, as
// it would in a real terminal, instead of the output piling up in memory;
// nothing is lost and other sessions go on.
TEST(TerminalFlood, OutputWaitsForThePageAndArrivesWhole) {
  Terminals t;
  t.app.hold();
  ASSERT_TRUE(t.start("flood", {"seq", "1", std::to_string(kFloodLines)}));
  ASSERT_TRUE(t.wait_until_output_stops("flood"));
  EXPECT_LE(t.output_size("flood"), kOutputInFlightMax + 65536);
  EXPECT_FALSE(t.ended("flood"));  // the program waits for its writes

  ASSERT_TRUE(t.start("cat", {"cat"}));
  ASSERT_TRUE(write_to_terminal(t.table, "cat", "other\n"));
  EXPECT_TRUE(t.wait_for([&] { return t.output("cat").find("other\r\nother") != std::string::npos; }));

  t.app.let_go();
  ASSERT_TRUE(t.wait_for([&] { return t.exits("flood") == 1; }, 60s));
  std::string expected;
  for (int i = 1; i <= kFloodLines; ++i) expected += std::to_string(i) + "\r\n";
  std::string out = t.output("flood");
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

// Ending a terminal whose output the page has not taken in frees its reader.
TEST(TerminalFlood, EndingAWaitingTerminalEndsItsReader) {
  Terminals t;
  t.app.hold();
  ASSERT_TRUE(t.start("flood", {"seq", "1", std::to_string(kFloodLines)}));
  ASSERT_TRUE(t.wait_until_output_stops("flood"));
  kill_pty_session(t.service, t.table, "flood");
  EXPECT_TRUE(t.wait_for([&] { return t.exits("flood") == 1; }));
}

TEST(Terminal, InputForAnEndedProgramIsRefused) {
  Terminals t;
  ASSERT_TRUE(t.start("short", {"true"}));
  ASSERT_TRUE(t.wait_for([&] { return t.exits("short") == 1 && t.ended("short"); }));
  EXPECT_EQ(write_to_terminal(t.table, "short", "ls\n").error(),
            "The session's program has ended, so this input was not sent.");
}

// A session under a keeper whose page falls far behind: the keeper lets the
// connection go, and the terminal attaches again instead of reporting an
// end; the program runs on and typing reaches it.
TEST(TerminalKeeper, SlowPageReattachesInsteadOfEnding) {
  KeptTerminals kept;
  ASSERT_TRUE(kept.lock);
  auto& t = kept.t;
  const auto& data = kept.data;
  t.app.hold();
  auto pid = t.start("kept-flood", {"/bin/sh", "-c", "seq 1 2000000; echo FLOOD-DONE; exec cat"});
  ASSERT_TRUE(pid && *pid) << (pid ? "" : pid.error());
  EXPECT_TRUE(keeper_is_live(data / "kept", "kept-flood"));
  std::this_thread::sleep_for(3s);  // the page takes nothing in meanwhile
  t.app.let_go();
  EXPECT_TRUE(t.wait_for([&] { return t.output("kept-flood").find("FLOOD-DONE") != std::string::npos; }, 120s));
  ASSERT_TRUE(write_to_terminal(t.table, "kept-flood", "typed-after\n"));
  EXPECT_TRUE(
      t.wait_for([&] { return t.output("kept-flood").find("typed-after\r\ntyped-after") != std::string::npos; }, 30s));
  EXPECT_EQ(t.exits("kept-flood"), 0u);
  kill_pty_session(t.service, t.table, "kept-flood");
  EXPECT_TRUE(t.wait_for([&] { return !keeper_is_live(data / "kept", "kept-flood"); }, 30s));
}

// Once the keeper is gone, a resize sent on its connection answers the
// connection's error itself, not the call after it.
TEST(TerminalKeeper, AResizeOnABrokenConnectionAnswersItsError) {
  KeptTerminals kept;
  ASSERT_TRUE(kept.lock);
  auto& t = kept.t;
  ASSERT_TRUE(t.start("kept-gone", {"true"}));
  ASSERT_TRUE(t.wait_for([&] { return t.exits("kept-gone") == 1; }, 30s));
  auto resized = resize_terminal(t.table, "kept-gone", 90, 30);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().sentence, std::strerror(EPIPE));
}

// A paste into a kept program that does not read holds the keeper up in
// handing it over, the stop frame behind it: closing the session still
// ends the program.
TEST(TerminalKeeper, ClosingEndsAProgramThatDoesNotReadAPaste) {
  KeptTerminals kept;
  ASSERT_TRUE(kept.lock);
  auto& t = kept.t;
  const pid_t pid = start_deaf(t, "kept-deaf");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(write_to_terminal(t.table, "kept-deaf", std::string(300000, 'x')));
  std::this_thread::sleep_for(200ms);
  close_deaf(t, "kept-deaf", pid);
}

// A resize is not typed input: with a kept program's input full, so that
// typing is refused, the size is still taken, and closing the session
// still tells the keeper to stop and ends the program.
TEST(TerminalKeeper, AResizeIsTakenWhileTypedInputIsFull) {
  KeptTerminals kept;
  ASSERT_TRUE(kept.lock);
  auto& t = kept.t;
  const pid_t pid = start_deaf(t, "kept-full");
  ASSERT_GT(pid, 0);
  // Filled to the last byte: ever smaller pieces until one byte is refused.
  std::string refusal;
  for (size_t piece = 65536; piece > 0; piece /= 2) {
    refusal.clear();
    for (int i = 0; i < 200 && refusal.empty(); ++i)
      if (auto r = write_to_terminal(t.table, "kept-full", std::string(piece, 'x')); !r) refusal = r.error();
  }
  ASSERT_EQ(refusal, "The session's program is not reading what you type, so this input was not sent.");
  EXPECT_TRUE(resize_terminal(t.table, "kept-full", 5, 1));
  {
    std::lock_guard lk(t.table.sessions->mu);
    auto& s = t.table.sessions->map.at("kept-full");
    EXPECT_EQ(s.cols, 5);
    EXPECT_EQ(s.rows, 1);
  }
  close_deaf(t, "kept-full", pid);
}

// The window's page was lost: the kept terminal is let go without an end,
// its program runs on under the keeper, and the next start of the id
// attaches it again with its earlier output replayed under a notice.
TEST(TerminalKeeper, ALetGoTerminalAttachesAgainWithItsOutput) {
  KeptTerminals kept;
  ASSERT_TRUE(kept.lock);
  auto& t = kept.t;
  const auto& data = kept.data;
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo BEFORE''-LOSS; exec cat"};
  auto pid = t.start("kept-lost", argv);
  ASSERT_TRUE(pid && *pid) << (pid ? "" : pid.error());
  ASSERT_TRUE(t.wait_for([&] { return t.output("kept-lost").find("BEFORE-LOSS") != std::string::npos; }, 30s));

  EXPECT_EQ(release_kept_terminals(t.service, t.table), 1u);
  EXPECT_EQ(release_kept_terminals(t.service, t.table), 0u);
  EXPECT_TRUE(keeper_is_live(data / "kept", "kept-lost"));
  EXPECT_TRUE(alive(static_cast<pid_t>(**pid)));

  auto again = t.start("kept-lost", argv);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *pid);
  const std::string notice = "The window's page stopped; this session kept running.";
  EXPECT_TRUE(t.wait_for(
      [&] {
        auto out = t.output("kept-lost");
        auto at = out.find(notice);
        return at != std::string::npos && out.find("BEFORE-LOSS", at) != std::string::npos;
      },
      30s));
  ASSERT_TRUE(write_to_terminal(t.table, "kept-lost", "typed-after\n"));
  EXPECT_TRUE(
      t.wait_for([&] { return t.output("kept-lost").find("typed-after\r\ntyped-after") != std::string::npos; }, 30s));
  // The terminal let go of told no end, nor left its id to be ended at exit.
  EXPECT_EQ(t.exits("kept-lost"), 0u);
  auto noted = noted_ended_sessions(t.service);
  EXPECT_EQ(std::count(noted.begin(), noted.end(), "kept-lost"), 0);
  kill_pty_session(t.service, t.table, "kept-lost");
  EXPECT_TRUE(t.wait_for([&] { return !keeper_is_live(data / "kept", "kept-lost"); }, 30s));
}

// The page was lost while output flooded and waited for it: what the let-go
// connection still carried is not handed out, since the page that attaches
// the session again gets it in the keeper's saved output.
TEST(TerminalKeeper, ALetGoTerminalHandsOutNothingMore) {
  KeptTerminals kept;
  ASSERT_TRUE(kept.lock);
  auto& t = kept.t;
  t.app.hold();
  const std::vector<std::string> argv{"/bin/sh", "-c", "seq 1 1500000; echo FLOOD''-DONE; exec cat"};
  auto pid = t.start("kept-flood", argv);
  ASSERT_TRUE(pid && *pid) << (pid ? "" : pid.error());
  ASSERT_TRUE(t.wait_until_output_stops("kept-flood"));
  const size_t before = t.output_size("kept-flood");
  EXPECT_GT(before, 0u);
  EXPECT_EQ(release_kept_terminals(t.service, t.table), 1u);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(t.output_size("kept-flood"), before);

  t.app.let_go();
  auto again = t.start("kept-flood", argv);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *pid);
  EXPECT_TRUE(t.wait_for([&] { return t.output("kept-flood").find("FLOOD-DONE") != std::string::npos; }, 120s));
  std::string out = t.output("kept-flood");
  const auto notice = out.find("The window's page stopped; this session kept running.");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_EQ(out.find("FLOOD-DONE"), out.rfind("FLOOD-DONE"));
  EXPECT_LT(notice, out.find("FLOOD-DONE"));
  kill_pty_session(t.service, t.table, "kept-flood");
}

// A host session's terminal: an ssh client that ends with 255 lost its
// link, so the terminal reconnects through the launch's handle and keeps
// what is typed meanwhile; one that ends with 86 tells the host's reason.
// A status the new connection reports is no repeat of the old one's.
TEST(TerminalHost, ReconnectsAfterADroppedLinkAndDeliversKeptInput) {
  Terminals t;
  std::atomic<int> calls{0};
  const std::string working = "printf '\\033]7501;state=working\\007'; ";
  TerminalLaunch l;
  l.argv = {"/bin/sh", "-c", working + "exit 255"};
  l.cwd = "/";
  l.host = "box";
  l.reconnect = [&]() -> std::expected<std::vector<std::string>, std::string> {
    if (++calls == 1) return std::unexpected("box cannot be reached");
    return std::vector<std::string>{"/bin/sh", "-c", working + "echo back; exec cat"};
  };
  ASSERT_TRUE(start_pty_session(t.service, t.table, t.app, "h", std::move(l)));
  ASSERT_TRUE(t.wait_for([&] { return t.output("h").find("Reconnecting in 1 s") != std::string::npos; }));
  ASSERT_TRUE(write_to_terminal(t.table, "h", "kept\r"));
  ASSERT_TRUE(t.wait_for([&] { return t.output("h").find("kept") != std::string::npos; }, 30s)) << t.output("h");
  const std::string out = t.output("h");
  EXPECT_NE(out.find("\x1b[2m[Ondrel] The connection to box dropped; the agent keeps running there. Reconnecting "
                     "in 2 s\xE2\x80\xA6 What you type now is sent once it is back.\x1b[0m\r\n"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("back"), out.find("kept"));
  // Why the first round could not attach again is shown in the terminal.
  EXPECT_NE(out.find("\x1b[2m[Ondrel] box cannot be reached\x1b[0m\r\n"), std::string::npos) << out;
  // The lost client's screen modes are undone before the new one draws.
  const auto reset = out.find("\x1b[?1049l\x1b[!p\x1b[?25h");
  ASSERT_NE(reset, std::string::npos) << out;
  EXPECT_LT(reset, out.find("back\r\n"));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(t.exits("h"), 0u);
  EXPECT_EQ(ondrel::testing::events_named(t.app, "agent-event").size(), 2u);
}

// Typing between the ssh client's end and its reader reaching the end of
// the output (here held up by a page that has taken nothing in) waits for
// the reconnect.
TEST(TerminalHost, InputTypedAsTheClientEndsWaitsForTheReconnect) {
  Terminals t;
  t.app.hold();
  TerminalLaunch l;
  l.argv = {"python3", "-c",
            "import sys; sys.stdout.buffer.write(b'x' * " + std::to_string(kOutputInFlightMax + 1024) +
                "); sys.stdout.flush(); sys.exit(255)"};
  l.cwd = "/";
  l.host = "box";
  l.reconnect = []() -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"/bin/sh", "-c", "exec cat"};
  };
  ASSERT_TRUE(start_pty_session(t.service, t.table, t.app, "h", std::move(l)));
  ASSERT_TRUE(t.wait_for([&] { return t.ended("h"); }));
  ASSERT_TRUE(write_to_terminal(t.table, "h", "early\r"));
  t.app.let_go();
  EXPECT_TRUE(t.wait_for([&] { return t.output("h").find("early") != std::string::npos; }, 30s));
  EXPECT_EQ(t.exits("h"), 0u);
}

TEST(TerminalHost, AFailedStartEndsWithTheHostsReason) {
  Terminals t;
  TerminalLaunch l;
  l.argv = {"/bin/sh", "-c", "echo '[Ondrel] Could not start the session on this host: tmux: no space' >&2; exit 86"};
  l.cwd = "/";
  l.host = "box";
  l.reconnect = []() -> std::expected<std::vector<std::string>, std::string> { return std::unexpected("no"); };
  l.start_failure_reason = [](std::string_view tail) { return host_start_failure_reason(tail); };
  ASSERT_TRUE(start_pty_session(t.service, t.table, t.app, "f", std::move(l)));
  ASSERT_TRUE(t.wait_for([&] { return t.exits("f") == 1; }, 30s));
  auto exits = ondrel::testing::events_named(t.app, "pty-exit");
  EXPECT_EQ(exits.back()["reason"], "tmux: no space");
  std::lock_guard lk(t.table.sessions->mu);
  EXPECT_FALSE(t.table.sessions->map.contains("f"));
}

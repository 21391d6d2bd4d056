#include "features/support/crash.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

// A report server on 127.0.0.1 answering every POST with `status` and
// appending each body as one line to bodies.txt; it ends with the test.
struct ReportServer {
  process::Child child;
  std::string url;
  ReportServer(process::Child c, std::string u) : child(std::move(c)), url(std::move(u)) {}
  ReportServer(ReportServer&&) = default;
  ~ReportServer() {
    if (child.pid() > 0) {
      ::kill(child.pid(), SIGKILL);
      child.wait();
    }
  }
};
ReportServer serve_reports(const std::filesystem::path& folder, int status) {
  const std::string code =
      "import http.server,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_POST(self):\n"
      "    body=self.rfile.read(int(self.headers['Content-Length']))\n"
      "    open('bodies.txt','ab').write(body+b'\\n')\n"
      "    self.send_response(" +
      std::to_string(status) +
      ");self.send_header('Content-Length','0');self.end_headers()\n"
      "  def log_message(self,*a): pass\n"
      "s=http.server.HTTPServer(('127.0.0.1',0),H)\nprint(s.server_address[1],flush=True)\ns.serve_forever()\n";
  auto child = process::spawn(process::Command::argv("python3", {"-c", code}).in(folder.string()), process::Stdio::Null,
                              process::Stdio::Pipe, process::Stdio::Null);
  EXPECT_TRUE(child);
  ReportServer s{std::move(*child), ""};
  std::string line;
  char c;
  while (::read(s.child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  s.url = "http://127.0.0.1:" + line + "/reports";
  return s;
}

struct CrashBox : testing::Sandbox {
  CrashBox() {
    set_env("HOME", "/home/ana");
    set_support_data_dir(root);
    reset_crash_send_count_for_tests();
  }
  ~CrashBox() { set_support_data_dir({}); }
  void consent(bool on) { ASSERT_TRUE(set_crash_reports(root, on)); }
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    auto text = read_file_text(path("bodies.txt"));
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      out.push_back(Json::parse(text->substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }
};

TEST(CrashReport, TheReportIsRedactedAndItsStackCut) {
  testing::Sandbox box;
  box.set_env("HOME", "/home/ana");
  std::string stack;
  for (int i = 1; i <= 30; ++i)
    stack += "  at f" + std::to_string(i) + " (/home/ana/a.js:" + std::to_string(i) + ")\r\n\n";
  Json r = build_crash_report({"fatal", "boom in /home/ana/x.c token=abc", stack}, "0.5.2", "T", std::string(32, 'a'));
  EXPECT_TRUE(r.dump().starts_with(
      R"({"contract":"cloud-crash-report/1","id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","at":"T","app")"))
      << r.dump();
  EXPECT_EQ(r["kind"], "error");
  EXPECT_EQ(r["app"], "ondrel-cloud");
  EXPECT_EQ(r["message"], "boom in [path]");
  ASSERT_EQ(r["frames"].size(), 20u);
  EXPECT_EQ(r["frames"][0], "at f1 ([path]:1)");
  EXPECT_EQ(r["frames"][19], "at f20 ([path]:20)");
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"rejection", "rejection"}, {"panic", "panic"}, {"error", "error"}, {"", "error"}})
    EXPECT_EQ(build_crash_report({in, "", ""}, "v", "T", "id")["kind"], out);
  EXPECT_EQ(build_crash_report({"error", "", ""}, "v", "T", "id")["frames"], Json::array());
  const std::string id = new_report_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CrashReport, SendingNeedsConsentAnAddressAndStopsAfterFive) {
  CrashBox box;
  auto ok = serve_reports(box.root, 204);
  auto refused = serve_reports(box.root, 500);
  box.set_env("ONDREL_CRASH_REPORT_ENDPOINT", ok.url);
  const CrashIn in{"error", "it broke at /home/ana/src/a.ts:3", "at x (ondrel://app/assets/a.js:1:2)"};

  EXPECT_EQ(write_record(send_crash_report(in, "0.5.2")), "off");
  EXPECT_TRUE(box.bodies().empty());
  box.consent(true);
  // Attempts left in this run (another test may have used some).
  const uint64_t before = crash_send_count();
  ASSERT_LT(before, 3u);
  EXPECT_EQ(write_record(send_crash_report(in, "0.5.2")), "sent");
  auto bodies = box.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["message"], "it broke at [path]:3");
  EXPECT_EQ(bodies[0]["frames"], Json::array({"at x (ondrel://app/[path]/a.js:1:2)"}));

  box.set_env("ONDREL_CRASH_REPORT_ENDPOINT", refused.url);
  EXPECT_EQ(write_record(send_crash_report(in, "0.5.2")), (Json{{"failed", "the ingest answered 500"}}));
  box.set_env("ONDREL_CRASH_REPORT_ENDPOINT", "http://127.0.0.1:1@example.com/x");
  EXPECT_EQ(write_record(send_crash_report(in, "0.5.2")), "no_endpoint");
  box.set_env("ONDREL_CRASH_REPORT_ENDPOINT", ok.url);
  box.set_env("PATH", box.mkdir("empty-path").string());
  auto no_curl = write_record(send_crash_report(in, "0.5.2"));
  ASSERT_TRUE(no_curl.is_object()) << no_curl.dump();
  EXPECT_TRUE(no_curl["failed"].get<std::string>().starts_with("curl: ")) << no_curl.dump();
  while (crash_send_count() < 5) (void)send_crash_report(in, "0.5.2");
  EXPECT_EQ(write_record(send_crash_report(in, "0.5.2")), "limit");
  ok.child.kill_group(SIGKILL);
  refused.child.kill_group(SIGKILL);
}

TEST(CrashReport, APendingReportIsSentOnceAsStoredOrKeptWhenItDoesNotRead) {
  CrashBox box;
  auto server = serve_reports(box.root, 200);
  box.set_env("ONDREL_CRASH_REPORT_ENDPOINT", server.url);
  // Not JSON: left in place, nothing sent.
  box.write("crash-pending.json", "{");
  box.consent(true);
  EXPECT_EQ(write_record(send_pending_crash_report()), nullptr);
  EXPECT_EQ(box.read("crash-pending.json"), "{");
  // Consent off: removed, nothing sent.
  box.consent(false);
  box.write("crash-pending.json", R"({"message":"x"})");
  EXPECT_EQ(write_record(send_pending_crash_report()), "off");
  EXPECT_FALSE(std::filesystem::exists(box.path("crash-pending.json")));
  // With consent: posted as it was stored, only the message and the text
  // frames redacted again; a value that is not an object as it is.
  box.consent(true);
  if (crash_send_count() > 3) GTEST_SKIP() << "this process used its five send attempts";
  box.write(
      "crash-pending.json",
      R"({"contract":"x","id":"not-hex","kind":"fatal","message":"at /home/ana/s.c","frames":["/srv/a.c:4",5],"extra":"kept"})");
  EXPECT_EQ(write_record(send_pending_crash_report()), "sent");
  EXPECT_FALSE(std::filesystem::exists(box.path("crash-pending.json")));
  box.write("crash-pending.json", "[1,2]");
  EXPECT_EQ(write_record(send_pending_crash_report()), "sent");
  EXPECT_FALSE(std::filesystem::exists(box.path("crash-pending.json")));
  auto bodies = box.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(
      bodies[0].dump(),
      R"({"contract":"x","id":"not-hex","kind":"fatal","message":"at [path]","frames":["[path]:4",5],"extra":"kept"})");
  EXPECT_EQ(bodies[1], Json::parse("[1,2]"));
  server.child.kill_group(SIGKILL);
}

// A curl stand-in on PATH: how its run ends is what the post answers.
TEST(CrashReport, ThePostAnswersHowTheRunOfCurlEnded) {
  CrashBox box;
  box.consent(true);
  box.set_env("ONDREL_CRASH_REPORT_ENDPOINT", "http://127.0.0.1:9/r");
  const Json small = Json::object({{"m", "x"}});
  const Json big = Json::object({{"m", std::string(1 << 20, 'x')}});  // more than a pipe holds
  struct Case {
    const char* script;
    const Json& report;
    Json want;  // null: any failed text
  } cases[] = {
      {"cat >/dev/null; printf ' 204\n'", small, "sent"},
      // Ends without reading its input: the write fails, whatever it printed.
      {"exec 0<&-; exit 0", big, {{"failed", "Broken pipe"}}},
      // More than a status code: cut, never sent.
      {"cat >/dev/null; head -c 8000 /dev/zero | tr '\\0' 2", small, nullptr},
  };
  if (crash_send_count() + std::size(cases) > 5) GTEST_SKIP() << "this process used its five send attempts";
  const auto bin = box.mkdir("bin");
  box.set_env("PATH", bin.string());
  for (const auto& c : cases) {
    box.write("bin/curl", std::string("#!/bin/sh\nPATH=/usr/bin:/bin\n") + c.script + "\n");
    std::filesystem::permissions(bin / "curl", std::filesystem::perms::owner_all);
    Json got = write_record(post_crash_report(read_crash_config(box.root), std::nullopt, c.report));
    if (c.want.is_null()) {
      ASSERT_TRUE(got.is_object()) << c.script << ": " << got.dump();
      EXPECT_TRUE(got["failed"].get<std::string>().starts_with("the ingest answered ")) << c.script;
    } else {
      EXPECT_EQ(got, c.want) << c.script;
    }
  }
}

TEST(CrashReport, AnUncaughtExceptionLeavesAReportAndStillAborts) {
  CrashBox box;
  for (bool consent : {true, false}) {
    box.consent(consent);
    std::filesystem::remove(box.path("crash-pending.json"));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_crash_hook("0.5.2");
      install_crash_hook("0.5.2");  // installing twice keeps the handler from before
      // An exception that leaves a thread ends the process.
      std::thread([] { throw std::runtime_error("boom in /home/ana/x"); }).join();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    if (!consent) {
      EXPECT_FALSE(std::filesystem::exists(box.path("crash-pending.json")));
      continue;
    }
    Json report = Json::parse(box.read("crash-pending.json"));
    EXPECT_EQ(report["kind"], "panic");
    EXPECT_EQ(report["message"], "boom in [path]");
    EXPECT_EQ(report["frames"], Json::array({"std::runtime_error"}));
    EXPECT_FALSE(std::filesystem::exists(box.path("crash-signal.txt")));  // the abort made no second record
    EXPECT_EQ(std::filesystem::status(box.path("crash-pending.json")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(CrashReport, AFatalSignalLeavesARecordThatTheNextStartReports) {
  CrashBox box;
  struct Case {
    bool consent;
    int signal;
    const char* message;
  } cases[] = {
      {true, SIGSEGV, "The application ended on the fatal signal SIGSEGV (11)."},
      {true, SIGFPE, "The application ended on the fatal signal SIGFPE (8)."},
      {false, SIGSEGV, nullptr},
  };
  for (const auto& c : cases) {
    box.consent(c.consent);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_crash_hook("0.5.2");
      if (c.signal == SIGSEGV) *static_cast<volatile int*>(nullptr) = 1;  // a real fault
      ::raise(c.signal);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);  // the default action still ends it
    if (!c.message) {
      EXPECT_FALSE(std::filesystem::exists(box.path("crash-signal.txt")));
      continue;
    }
    const std::string record = box.read("crash-signal.txt");
    EXPECT_TRUE(record.starts_with("signal " + std::to_string(c.signal) + "\n")) << record;
    finish_signal_record();
    EXPECT_FALSE(std::filesystem::exists(box.path("crash-signal.txt")));
    Json report = Json::parse(box.read("crash-pending.json"));
    EXPECT_EQ(report["kind"], "panic");
    EXPECT_EQ(report["message"], c.message);
    ASSERT_FALSE(report["frames"].empty());  // a few frames of the stack
    EXPECT_LE(report["frames"].size(), 20u);
    std::filesystem::remove(box.path("crash-pending.json"));
  }
}

// Whatever a neighbour put at the record's name, a crashing process ends
// on its signal (a pipe there held it in its open for ever), and the record
// is a regular file of its own wherever one can be made.
TEST(CrashReport, AnEntryPutAtTheSignalRecordIsNoTrap) {
  CrashBox box;
  box.consent(true);
  const auto record = box.path("crash-signal.txt");
  for (auto hostile : testing::kHostileEntries) {
    SCOPED_TRACE(testing::hostile_name(hostile));
    std::filesystem::remove_all(record);
    testing::plant_hostile(hostile, record, 16);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_crash_hook("0.5.2");
      *static_cast<volatile int*>(nullptr) = 1;
      ::_exit(3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the crashing process did not end";
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    if (hostile == testing::Hostile::folder) continue;  // no record where a folder stands
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
    EXPECT_TRUE(box.read("crash-signal.txt").starts_with("signal 11\n"));
  }
  std::filesystem::remove_all(record);
}

}  // namespace
}  // namespace ondrel

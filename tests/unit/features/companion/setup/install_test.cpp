// The installation job, run for real: a loopback HTTP server of the test
// serves a release archive of the stand-in with a checksum table made here,
// into a temporary HOME.
#include "features/companion/setup/install.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_text;
using testing::StandinWorld;
using testing::write_text;

// One-file HTTP server on 127.0.0.1 for HEAD and GET of the archive.
class ReleaseServer {
 public:
  ReleaseServer(std::string body, std::chrono::milliseconds delay = 0ms)
      : body_(std::make_shared<const std::string>(std::move(body))), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at zero, so the kernel picked a free one at bind; it is read back here
    // because base() has to name it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last, when the socket already listens: a client may connect as soon as the
    // constructor returns, even before the first accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    // The flag alone does not wake a thread blocked in accept4. Shutting the listening socket down
    // makes that call fail, so serve() returns and the join can end; a std::thread destroyed while
    // still joinable would terminate the program.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/o/ondrel/releases/download"; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A connection thread may outlive the server: it holds its own copies.
      std::thread([body = body_, delay = delay_, c] {
        std::string req;
        char buf[4096];
        // A request may arrive in pieces, so reading goes on to the blank line that ends the
        // headers. A closed connection or an error ends it early with whatever has come so far.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        bool head = req.starts_with("HEAD ");
        // Any name after "ondrel-" matches, so one archive answers for every target; a release of
        // another version would get the 404.
        bool known = req.find(" /o/ondrel/releases/download/v3.12.17/ondrel-") != std::string::npos;
        std::string out = known ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                                      "\r\nConnection: close\r\n\r\n"
                                : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // HEAD is answered at once. Only a GET waits, headers included, which keeps a download
        // open long enough for a test to cancel it.
        if (!head && delay > 0ms) std::this_thread::sleep_for(delay);
        if (known && !head) out += *body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }).detach();
    }
  }
  // Shared and constant, so a connection thread can keep the bytes alive after the server is gone
  // without copying the archive.
  std::shared_ptr<const std::string> body_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives lowercase hex. The buffer has room for two digits a byte and the closing zero that
// sodium_bin2hex writes: 32 bytes make 64 digits, so 65 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

// A copy of the stand-in carrying its own settings in a trailer line.
void standin_copy(const fs::path& to, const Json& settings) {
  fs::create_directories(to.parent_path());
  std::string bytes = read_text(StandinWorld::standin_binary());
  if (!settings.empty()) bytes += "\n#STANDIN " + settings.dump() + "\n";
  write_text(to, bytes);
  // The copy is run as a program, so it needs the execute bit; tar stores the mode along with the
  // file.
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
}

// A release archive (tar.gz holding "ondrel") and its test checksum table.
struct TestRelease {
  std::string archive;
  PinnedRelease release;
};
// Packs the copy from inside pkg, so that "ondrel" lies at the top of the archive with no folder
// before it. The work folder is written to, so two releases of one test need two folders.
TestRelease make_release(const fs::path& work, const Json& settings, const std::string& base) {
  standin_copy(work / "pkg/ondrel", settings);
  auto r = process::run(
      process::Command::argv("tar", {"-czf", (work / "r.tar.gz").string(), "-C", (work / "pkg").string(), "ondrel"}));
  EXPECT_TRUE(r && r->success());
  TestRelease t;
  t.archive = read_text(work / "r.tar.gz");
  t.release.version = "3.12.17";
  t.release.download_base = base;
  // Every target gets the same checksum because all of them are served the same archive; this way
  // the test does not depend on the machine it runs on.
  for (const char* target : kReleaseTargets) t.release.checksums.emplace_back(target, sha256_hex(t.archive));
  return t;
}

// Returns copies taken under the app's lock, because a test may poll the events while a job on
// another thread is still adding to them.
std::vector<Json> setup_events(FakeApp& app, const std::string& kind) {
  std::lock_guard lk(app.mu);
  std::vector<Json> out;
  for (const auto& [n, p] : app.events)
    if (n == "remote-setup" && p["kind"] == kind) out.push_back(p);
  return out;
}

// A world whose login PATH has ~/.local/bin first and no other ondrel.
struct InstallWorld {
  InstallWorld() : w("export PATH=\"$HOME/.local/bin:$PATH\"\n") { w.uninstall(); }
  fs::path local() const { return w.home / ".local/bin/ondrel"; }
  StandinWorld w;
};

TEST(CompanionInstall, FirstInstallPlacesTheToolFixesThePathAndOnboards) {
  StandinWorld w;  // ~/.local/bin is not on the login PATH
  w.uninstall();
  // The server needs the archive before it can start, and its address is known only after that, so
  // the base is empty here and filled in below. The checksums cover the archive alone and stay
  // valid.
  auto rel = make_release(w.root, {}, "");
  ReleaseServer real(rel.archive);
  rel.release.download_base = real.base();
  FakeApp app;
  auto r = install_ondrel_locally(app, "qv-local-1", rel.release);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok) << r->say << "\n" << r->detail;
  EXPECT_EQ(r->say, "Ondrel is installed.");
  EXPECT_EQ(r->version, "ondrel 3.12.17");
  fs::path placed = w.home / ".local/bin/ondrel";
  EXPECT_EQ(r->marks["path"], placed.string());
  EXPECT_EQ(r->marks["pathfix"], (w.home / ".bashrc").string());
  EXPECT_TRUE(fs::is_regular_file(placed));
  // The folder is written out in full, while $PATH is left for the shell to expand.
  EXPECT_NE(read_text(w.home / ".bashrc").find("export PATH=\"" + placed.parent_path().string() + ":$PATH\""),
            std::string::npos);
  // The sentence hangs on this mark: with "restarted" set to yes, install_success_text speaks of
  // an update instead of an installation.
  EXPECT_FALSE(r->marks.contains("restarted"));
  EXPECT_FALSE(setup_events(app, "progress").empty());
  EXPECT_EQ(setup_events(app, "firm").size(), 2u);  // the swap, then the onboarding
  EXPECT_TRUE(
      setup_events(app, "step").front()["text"].get<std::string>().starts_with("Downloading Ondrel 3.12.17 for "));
  // The doctor's own "@@fail" line is only output: the onboarding succeeded.
  EXPECT_EQ(w.runs({"onboard", "--no-agent-aliases"}).size(), 1u);
  EXPECT_EQ(w.runs({"doctor"}).size(), 1u);
  // A line starting with @@ is how a run reports a mark, so the tool's own output gets a backslash
  // in front when it begins that way. The doctor's line thus reaches the app as text and cannot
  // turn the job into a failure.
  bool escaped = false;
  for (const auto& e : setup_events(app, "line")) escaped |= e["text"] == "\\@@fail forged by the doctor";
  EXPECT_TRUE(escaped);
  // Nothing of the real HOME was touched: the lock lives in the test's data folder.
  EXPECT_TRUE(fs::exists(w.home / ".local/share/com.ondrel.workspace/ondrel-install.lock"));
}

// The start file already holds the PATH line: a new interactive shell tells
// whether it takes effect. One that never answers and ignores TERM (as an
// interactive bash does) is killed after 10 seconds.
TEST(CompanionInstall, AShellCheckingAPathLineAlreadyThereIsKilledAfterTenSeconds) {
  StandinWorld w("export SHELL=\"$HOME/stuck-shell\"\n");  // ~/.local/bin is not on the login PATH
  w.uninstall();
  // The exec keeps the process id, so the number written first is also that of the sleep. An
  // ignored signal stays ignored across exec, so TERM does not end the sleep either.
  write_text(w.home / "stuck-shell",
             "#!/bin/sh\necho $$ > \"$ONDREL_DATA_DIR/stuck.pid\"\ntrap '' TERM\nexec sleep 120\n");
  fs::permissions(w.home / "stuck-shell", fs::perms::owner_all, fs::perm_options::replace);
  std::string line = "export PATH=\"" + (w.home / ".local/bin").string() + ":$PATH\"";
  write_text(w.home / ".bashrc", "\n" + line + "\n");
  auto rel = make_release(w.root, {}, "");
  ReleaseServer server(rel.archive);
  rel.release.download_base = server.base();
  FakeApp app;
  auto started = std::chrono::steady_clock::now();
  auto r = install_ondrel_locally(app, "qv-local-rc", rel.release);
  ASSERT_TRUE(r) << r.error();
  // The stuck shell would sleep for 120 seconds, so staying under 60 shows that it was ended and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(r->ok) << r->say << "\n" << r->detail;
  // The line is already in the file, so it must not be added a second time; the user is told what
  // to do in a step event instead, and the installation still succeeds.
  EXPECT_EQ(read_text(w.home / ".bashrc"), "\n" + line + "\n");
  bool told = false;
  for (const auto& e : setup_events(app, "step"))
    told |= e["text"] == (w.home / ".bashrc").string() + " has the PATH line for " + (w.home / ".local/bin").string() +
                             ", but a new terminal does not read it; add " + (w.home / ".local/bin").string() +
                             " to your PATH in the file your shell starts with";
  EXPECT_TRUE(told);
  // The id is written before the shell hangs, so finding it also proves that the check really
  // started this shell.
  auto stuck = w.pid_in("stuck.pid");
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(StandinWorld::alive(*stuck));
}

TEST(CompanionInstall, UpdateRestartsOnceAndRollbackPutsTheOldOneBack) {
  InstallWorld iw;
  auto& w = iw.w;
  // The trailer makes the installed copy report 3.12.10, below the release's 3.12.17, so the job
  // has something to update.
  standin_copy(iw.local(), {{"version", "3.12.10"}});
  auto rel = make_release(w.root, {}, "");
  ReleaseServer server(rel.archive);
  rel.release.download_base = server.base();
  FakeApp app;
  auto r = install_ondrel_locally(app, "qv-local-2", rel.release);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok) << r->say << "\n" << r->detail;
  EXPECT_EQ(r->say, "Ondrel is updated. It restarted once.");
  EXPECT_EQ(r->marks["restarted"], "yes");  // the tool's own "@@restarted" line was escaped
  EXPECT_EQ(r->version, "ondrel 3.12.17");
  // The kept copy of the old program goes once the update stands. The equal bytes below show that
  // the file itself was replaced, as the old one ended in a settings trailer.
  EXPECT_FALSE(fs::exists(iw.local().parent_path() / ".ondrel.prev"));
  EXPECT_EQ(read_text(iw.local()), read_text(StandinWorld::standin_binary()));
  EXPECT_TRUE(w.runs({"onboard"}).empty());  // an update does not onboard again

  // A new program that does not restart: the one you had is back.
  w.stop_daemon();
  // The first job left 3.12.17 here, so the older program is put back for the next job to replace.
  standin_copy(iw.local(), {{"version", "3.12.10"}});
  // The release has its own folder, so the first archive is not overwritten. It also needs its own
  // server: the first one would deliver the other archive, whose checksum is not the one in this
  // table. The base given here is therefore replaced below.
  auto bad = make_release(w.root / "bad", {{"restart_fail", true}}, server.base());
  ReleaseServer server2(bad.archive);
  bad.release.download_base = server2.base();
  r = install_ondrel_locally(app, "qv-local-3", bad.release);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->say, "The new Ondrel did not restart, so the one you had is back.");
  EXPECT_EQ(r->marks["rolledback"], "yes");
  EXPECT_EQ(r->version, "ondrel 3.12.10");
  EXPECT_TRUE(r->detail.starts_with("The new Ondrel did not restart"));
  // The trailer is plain text in the program file, so finding the old version there proves that
  // the file is back, beyond what the job reports.
  EXPECT_NE(read_text(iw.local()).find("\"3.12.10\""), std::string::npos);

  // The same, but the one you had cannot be put back (a folder holds the
  // place of its copy): the update stands and only warns.
  fs::create_directories(iw.local().parent_path() / ".ondrel.prev");
  r = install_ondrel_locally(app, "qv-local-4", bad.release);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok) << r->say << "\n" << r->detail;
  EXPECT_EQ(r->say, "Ondrel is updated. It restarted once.");
  EXPECT_EQ(r->marks["restarted"], "yes");
  EXPECT_EQ(r->marks["warn"], "Ondrel did not restart; it starts with the next session.");
  EXPECT_EQ(r->version, "ondrel 3.12.17");
  EXPECT_TRUE(w.runs({"onboard"}).empty());
}

TEST(CompanionInstall, RefusalsSayThatNothingChanged) {
  {
    StandinWorld w;  // the stand-in on the login PATH shadows ~/.local/bin
    auto rel = make_release(w.root, {}, "");
    ReleaseServer server(rel.archive);
    rel.release.download_base = server.base();
    FakeApp app;
    auto r = install_ondrel_locally(app, "qv-s", rel.release);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->say, "Nothing was changed. " + (w.bin / "ondrel").string() +
                          " comes first on your PATH, so agents would keep using it. Update it with the tool that "
                          "installed it, or remove it, then try again.");
    // The refusal has to hold on disk too: a copy placed here would be hidden by the one that
    // comes first on the PATH.
    EXPECT_FALSE(fs::exists(w.home / ".local/bin/ondrel"));
  }
  {
    InstallWorld iw;
    // Newer by the middle number: 13 is above 12, although the last number, 0, is below 17.
    standin_copy(iw.local(), {{"version", "3.13.0"}});
    auto rel = make_release(iw.w.root, {}, "");
    ReleaseServer server(rel.archive);
    rel.release.download_base = server.base();
    FakeApp app;
    auto r = install_ondrel_locally(app, "qv-n", rel.release);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->say, "Nothing was changed. Ondrel 3.13.0 in " + iw.local().string() +
                          " is newer than 3.12.17, the version this app brings.");
    EXPECT_EQ(r->marks["newer"], "3.13.0");
    EXPECT_NE(read_text(iw.local()).find("3.13.0"), std::string::npos);
  }
  {
    InstallWorld iw;
    auto rel = make_release(iw.w.root, {}, "");
    // The table was made from the unchanged archive. Eight bytes more change the hash, while the
    // Content-Length still fits what is sent, so the download completes and the checksum is what
    // refuses it.
    ReleaseServer server(rel.archive + "tampered");
    rel.release.download_base = server.base();
    FakeApp app;
    auto r = install_ondrel_locally(app, "qv-c", rel.release);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->say, "Nothing was changed. The checksum does not match.");
    // The detail keeps the hashes that the short sentence leaves out. The first entry serves on
    // any machine, since all targets share one checksum.
    EXPECT_TRUE(r->detail.starts_with("The checksum does not match (expected " + rel.release.checksums[0].second));
    EXPECT_TRUE(r->detail.find("Nothing was installed.") != std::string::npos);
    EXPECT_FALSE(fs::exists(iw.local()));
  }
}

TEST(CompanionInstall, ConcurrentJobAndCancelBeforeTheSwap) {
  InstallWorld iw;
  auto& w = iw.w;
  auto rel = make_release(w.root, {}, "");
  // With four seconds before the GET is answered, the cancel below falls into the download, before
  // there is a program to put in place.
  ReleaseServer server(rel.archive, 4000ms);
  rel.release.download_base = server.base();

  fs::path data = w.home / ".local/share/com.ondrel.workspace";
  fs::create_directories(data);
  // The test plays the other app. An flock belongs to the open file description, so the job's own
  // open of the same file conflicts with it even within one process.
  int held = ::open((data / "ondrel-install.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  FakeApp app;
  auto busy = install_ondrel_locally(app, "qv-busy", rel.release);
  // A refusal found by the job is a result with ok false; a lock held elsewhere, like a cancel,
  // comes back as an error instead.
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().sentence,
            "Ondrel is being installed or updated by another Ondrel Code right now; nothing was changed. Try again "
            "once it is done.");
  ::close(held);

  // Written by the job's thread, so it may be read only after the join.
  std::expected<SetupJobResult, Failure> r;
  std::thread job([&] { r = install_ondrel_locally(app, "qv-cancel", rel.release); });
  // The first step event announces the download, so the job is under way by then; the short sleep
  // after it gives the GET time to reach the server.
  ondrel::testing::eventually([&] { return !setup_events(app, "step").empty(); }, 20s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(setup_cancel("qv-cancel"));
  job.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure(ErrorCode::cancelled, "Cancelled. Nothing half-done was left in place."));
  EXPECT_FALSE(fs::exists(iw.local()));
  EXPECT_FALSE(setup_cancel("qv-cancel"));  // the job is gone
}

TEST(CompanionInstall, ResultSentences) {
  // The bracket and the closing sentence are dropped, since the new opening already says that
  // nothing changed: what is left of this text is "A."
  EXPECT_EQ(nothing_changed_sentence(" A (expected x, got y). Nothing was installed. "), "Nothing was changed. A.");
  EXPECT_EQ(nothing_changed_sentence("x is not writable; nothing was installed."),
            "Nothing was changed. x is not writable.");
  EXPECT_EQ(nothing_changed_sentence("The new one fails; the one you have stays."),
            "Nothing was changed. The new one fails.");
  // Nothing is left once the dots are gone, so a fixed sentence takes its place.
  EXPECT_EQ(nothing_changed_sentence("..."), "Nothing was changed. It did not finish.");
  SetupRunOutput run;
  // A failed run speaks through its last line that is not blank: the closing " " is passed over
  // and "last words" taken. The detail keeps every line, blank ones included.
  run.lines = {"a", "  ", "last words", " "};
  auto r = read_install_job_result(run, "fine");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.say, "last words");
  EXPECT_EQ(
      r.to_json(),
      Json::parse(R"({"ok":false,"say":"last words","version":null,"marks":{},"detail":"a\n  \nlast words\n "})"));
  // On success the sentence handed in is used, and the last words of the run are not.
  run.success = true;
  run.marks["version"] = "ondrel 3.12.17";
  EXPECT_EQ(read_install_job_result(run, "fine").say, "fine");
  EXPECT_EQ(install_success_text({}), "Ondrel is installed.");
  EXPECT_EQ(install_success_text({{"restarted", "yes"}}), "Ondrel is updated. It restarted once.");
  // A warning of the run stays in the marks; the sentence does not carry it.
  EXPECT_EQ(
      install_success_text({{"restarted", "yes"}, {"warn", "The app could not check that Ondrel answers again."}}),
      "Ondrel is updated. It restarted once.");
  EXPECT_EQ(setup_time_limit_text(600s), "This took longer than 10 minutes and was stopped.");
  EXPECT_EQ(setup_time_limit_text(1s), "This took longer than 1 second and was stopped.");
  EXPECT_EQ(parse_marker("@@shadow_by brew"), (std::pair<std::string, std::string>{"shadow_by", "brew"}));
  // A tag may hold an underscore, as above, but not a hyphen; such a line is no marker.
  EXPECT_FALSE(parse_marker("@@bad-tag x"));
  // A target without a checksum gets no case line, rather than one with an empty sum.
  EXPECT_EQ(checksum_case_lines({{"t1", std::string(64, 'a')}, {"t2", ""}}),
            "  t1) sum=" + std::string(64, 'a') + ";;\n");
}

}  // namespace
}  // namespace ondrel

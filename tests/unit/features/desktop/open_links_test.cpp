/*
 * Checks which links may be opened, what is started for files, folders and web links, and how
 * showing a file in the file manager falls back to opening its folder. Commands go through a
 * replaceable desktop launcher: RecordingLauncher swaps it for callbacks that note the command,
 * while DesktopStandins keeps the real one and puts scripts first on the PATH. Revealing runs on
 * another thread, so the tests wait for an expected number of calls before they look. The launcher
 * is shared, and both helpers reset it when they go.
 */
#include "features/desktop/open_links.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/desktop/view_link.hpp"
#include "features/hostfs/service.hpp"
#include "support/eventually.hpp"
#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace std::chrono_literals;

namespace {

using ondrel::testing::Sandbox;

// Records what would have been started instead of starting it.
struct RecordingLauncher {
  // Guards the two lists, which the reveal thread fills while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  // started takes commands from the first callback, which just launches; ran takes those from the
  // second, whose true or false decides whether the folder is opened instead.
  std::vector<std::vector<std::string>> started, ran;
  bool file_manager_answers = true;

  RecordingLauncher() {
    // Both callbacks hold this object's address, so they must be gone before it is; the destructor
    // sees to that.
    set_desktop_launcher({
        [this](const process::Command& c) -> Opened {
          std::lock_guard lk(mu);
          started.push_back(line(c));
          cv.notify_all();
          return {};
        },
        [this](const process::Command& c) {
          std::lock_guard lk(mu);
          ran.push_back(line(c));
          cv.notify_all();
          return file_manager_answers || c.program != "dbus-send";
        },
    });
  }
  ~RecordingLauncher() { reset_desktop_launcher(); }
  static std::vector<std::string> line(const process::Command& c) {
    std::vector<std::string> l{c.program};
    l.insert(l.end(), c.args.begin(), c.args.end());
    return l;
  }
  // Waits for the reveal thread's file-manager call (and its fallback).
  void wait_for(size_t ran_count, size_t started_count) {
    std::unique_lock lk(mu);
    // Gives up quietly after five seconds, so callers check the counts themselves.
    cv.wait_for(lk, 5s, [&] { return ran.size() >= ran_count && started.size() >= started_count; });
  }
};

}  // namespace

TEST(OpenLinks, UrlRules) {
  struct Case {
    const char* url;
    bool ok;
  } app[] = {
      {"https://ondrel.dev/docs", true},
      {"https://help.ondrel.dev", true},
      {"https://claude.ai/new", true},
      {"https://Cloud.Ondrel.DEV/app/?to=billing", true},
      {"https://CLAUDE.AI/new", true},
      {"https://GitHub.com/google-gemini/gemini-cli", false},
      {"https://github.com/google-gemini/gemini-cli", true},
      {"https://github.com/google-gemini/gemini-cli/", false},
      {"https://ondrel.dev:8443/", false},
      {"https://user@ondrel.dev/", false},
      {"https://ondrel.dev/ ", false},
      {"https://ondrel.dev/a\tb", false},
      {"http://ondrel.dev/", false},
      {"https://evilondrel.dev/", false},
      {"https://example.com/", false},
  };
  // Hosts match in any case and by whole labels, so evilondrel.dev is no part of ondrel.dev. The
  // GitHub address is compared as a whole: other letter case or a closing slash is enough to
  // refuse it. A port, a user name, a blank or a tab refuses too.
  for (const auto& c : app) EXPECT_EQ(open_url_allowed(c.url), c.ok) << c.url;

  Case view[] = {
      {"https://example.com/page?q=1#x", true},
      {"https://example.com:443/", true},
      {"https://xn--bcher-kva.example/", true},
      {"https://example.com:8080/", false},
      {"https://localhost/", false},
      {"https://app.localhost/", false},
      {"https://printer.local/", false},
      {"https://nas.lan/", false},
      {"https://lan/", false},
      {"https://corp.internal/", false},
      {"https://192.168.1.1/", false},
      {"https://0x7f.0x1/", false},
      {"https://single/", false},
      {"https://exa mple.com/", false},
      {"https://ex\xc3\xa4mple.com/", false},
      {"https://a@example.com/", false},
      {"https://[::1]/", false},
      {"https://-bad.com/", false},
      {"https://xn--.com/", false},
      {"https://xn--a-.com/", false},
      {"https://xn---abc.com/", false},
      {"http://example.com/", false},
  };
  // Here any public-looking host name passes, given https and no port but 443. Single labels,
  // local suffixes and numeric addresses, 0x7f.0x1 included, are refused; a name outside ASCII
  // passes in its xn-- form alone, and then the part after xn-- must be valid.
  for (const auto& c : view) EXPECT_EQ(view_link_allowed(c.url), c.ok) << c.url;
  // The fixed part is 20 characters, so this link is exactly 2048 long, the longest allowed.
  std::string long_link = "https://example.com/" + std::string(2048 - 20, 'a');
  EXPECT_TRUE(view_link_allowed(long_link));
  EXPECT_FALSE(view_link_allowed(long_link + "a"));
  EXPECT_TRUE(punycode_valid("bcher-kva"));
  // A 9 is the highest punycode digit and always asks for another to follow, so this number never
  // ends.
  EXPECT_FALSE(punycode_valid("99999999999"));
}

TEST(OpenLinks, FilesFoldersAndReveal) {
  HostFileService host_files;
  Sandbox sb;
  RecordingLauncher rec;
  sb.mkdir("src/My Folder");
  sb.write("src/main.rs", "fn main() {}\n");
  sb.write("src/tool.bin", std::string("\x7f"
                                       "ELF\0\0",
                                       6));
  sb.write("src/run.sh", "echo\n");
  sb.write("src/pic.png", "\x89PNG\r\n\x1a\nrest");
  const std::string cwd = sb.root.string();

  EXPECT_TRUE(open_link_work(host_files, sb.root, "  src/main.rs:12:4 ", cwd, false, std::nullopt));
  EXPECT_TRUE(open_link_work(host_files, sb.root, "https://example.com/x", cwd, false, std::string("some-host")));
  EXPECT_EQ(open_link_work(host_files, sb.root, "https://example.com/a b", cwd, false, std::nullopt),
            std::unexpected(Failure("not a valid link")));
  // The message names the path after the :3 has been taken off.
  EXPECT_EQ(open_link_work(host_files, sb.root, "src/missing.rs:3", cwd, false, std::nullopt),
            std::unexpected(Failure("Not found: src/missing.rs")));
  // Any other file opens with its program too.
  EXPECT_TRUE(open_link_work(host_files, sb.root, "src/tool.bin", cwd, false, std::nullopt));
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.started.size(), 3u);
    EXPECT_EQ(rec.started[0], (std::vector<std::string>{"xdg-open", (sb.root / "src/main.rs").string()}));
    EXPECT_EQ(rec.started[1], (std::vector<std::string>{"xdg-open", "https://example.com/x"}));
    EXPECT_EQ(rec.started[2], (std::vector<std::string>{"xdg-open", (sb.root / "src/tool.bin").string()}));
  }

  // A script, or reveal asked: shown in the file manager.
  EXPECT_TRUE(open_link_work(host_files, sb.root, "src/run.sh", cwd, false, std::nullopt));
  EXPECT_TRUE(open_link_work(host_files, sb.root, "src/pic.png", cwd, true, std::nullopt));
  rec.wait_for(2, 3);
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.ran.size(), 2u);
    EXPECT_EQ(rec.ran[0].front(), "dbus-send");
    EXPECT_EQ(rec.started.size(), 3u);  // nothing more opened directly
  }
  EXPECT_EQ(percent_encode_path("/a b/ü~x"), "/a%20b/%C3%BC~x");

  // The file manager does not answer: the folder holding the file opens (a
  // folder itself, a bare name itself).
  rec.file_manager_answers = false;
  const std::string src = (sb.root / "src").string();
  struct Fallback {
    std::string path, opened;
  };
  // A closing slash does not make a file a folder: src/main.rs/ still opens src.
  const Fallback fallbacks[] = {
      {src + "/main.rs", src},
      {src + "/main.rs/", src},
      {src + "/My Folder", src + "/My Folder"},
      {"rel.txt", "rel.txt"},
  };
  for (const auto& f : fallbacks) {
    size_t ran = 0, started = 0;
    {
      std::lock_guard lk(rec.mu);
      ran = rec.ran.size();
      started = rec.started.size();
    }
    EXPECT_TRUE(reveal_in_file_manager(f.path));
    rec.wait_for(ran + 1, started + 1);
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.started.size(), started + 1) << f.path;
    EXPECT_EQ(rec.started.back(), (std::vector<std::string>{"xdg-open", f.opened})) << f.path;
  }
  // The URI carries the path's bytes, a byte that is no UTF-8 too.
  rec.file_manager_answers = true;
  size_t ran = 0;
  {
    std::lock_guard lk(rec.mu);
    ran = rec.ran.size();
  }
  EXPECT_TRUE(reveal_in_file_manager("/x/\xff.txt"));
  // Zero starts are asked for because the file manager answers now and no fallback follows.
  rec.wait_for(ran + 1, 0);
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.ran.size(), ran + 1);
    // The program is entry 0 of the line, so 7 is its seventh argument. The byte 0xff is written
    // as %FF instead of being replaced or refused.
    EXPECT_EQ(rec.ran.back().at(7), "array:string:file:///x/%FF.txt");
  }

  // A file that exists gets the same answer as a missing path.
  EXPECT_EQ(reveal_folder((sb.root / "src/main.rs").string()), std::unexpected(Failure("folder not found")));
  EXPECT_EQ(reveal_folder((sb.root / "nope").string()), std::unexpected(Failure("folder not found")));
  EXPECT_TRUE(reveal_folder((sb.root / "src/My Folder").string()));
  EXPECT_EQ(open_artifact_path((sb.root / "src/main.rs").string(), false),
            std::unexpected(Failure("Open it in the editor: files of a host only open here as text.")));
  EXPECT_TRUE(open_artifact_path((sb.root / "src/pic.png").string(), false));
  EXPECT_EQ(strip_position("a.rs:1:2"), "a.rs");
  EXPECT_EQ(strip_position("a.rs:"), "a.rs:");
  // Just numbers at the end are taken off: x is none, so C:x:10 loses :10 and keeps the rest, and
  // a bare colon stays.
  EXPECT_EQ(strip_position("C:x:10"), "C:x");
}

// A pipe under a linked name is never opened to sniff it: the worker comes
// back at once and hands it to the desktop as any other file.
TEST(OpenLinks, APipeDoesNotHoldTheWorker) {
  HostFileService host_files;
  Sandbox sb;
  RecordingLauncher rec;
  ondrel::testing::plant_hostile(ondrel::testing::Hostile::pipe, sb.root / "notes.txt", 0);
  const std::string cwd = sb.root.string();
  // A blocking open would hang the test; the bounded run turns it into a result that can be
  // compared.
  auto run = ondrel::testing::run_bounded([&] {
    return open_link_work(host_files, sb.root, "notes.txt", cwd, false, std::nullopt).has_value() &&
           !open_artifact_path((sb.root / "notes.txt").string(), false);
  });
  ASSERT_EQ(run, ondrel::testing::BoundedRun::answered_true) << ondrel::testing::bounded_run_name(run);
  // Asked again because the start made inside the bounded run does not reach this list, as the
  // count of one shows.
  EXPECT_TRUE(open_link_work(host_files, sb.root, "notes.txt", cwd, false, std::nullopt));
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.started.size(), 1u);
  EXPECT_EQ(rec.started[0].front(), "xdg-open");
  EXPECT_TRUE(rec.ran.empty());
}

namespace {

// Stand-in dbus-send and xdg-open first on the PATH that log their
// arguments; dbus-send exits with the status in the file "bus-status".
struct DesktopStandins : Sandbox {
  DesktopStandins() {
    const std::string log = (root / "calls.log").string();
    // The status is read before the call is logged, so a test that changes
    // it after seeing the call cannot change that call's outcome.
    write("bin/dbus-send", "#!/bin/sh\nstatus=$(cat '" + (root / "bus-status").string() +
                               "')\nprintf 'dbus-send %s\\n' \"$*\" >> '" + log + "'\nexit $status\n");
    write("bin/xdg-open", "#!/bin/sh\nprintf 'xdg-open %s\\n' \"$*\" >> '" + log + "'\n");
    std::filesystem::permissions(root / "bin/dbus-send", std::filesystem::perms::owner_all);
    std::filesystem::permissions(root / "bin/xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    set_env("PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    // Puts the real launcher in use, so that commands are looked up on the new PATH.
    reset_desktop_launcher();
  }
  ~DesktopStandins() { reset_desktop_launcher(); }
  // The logged calls once there are `n` of them (10 s at most).
  std::vector<std::string> calls(size_t n) {
    std::vector<std::string> lines;
    ondrel::testing::eventually(
        [&] {
          // The log is read from its start at each try, so lines from the try before would count
          // twice.
          lines.clear();
          std::istringstream in(ondrel::testing::read_text(root / "calls.log"));
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= n;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    return lines;
  }
};

}  // namespace

TEST(OpenLinks, RevealAsksTheFileManagerThenOpensTheFolder) {
  DesktopStandins d;
  d.write("a b/\xc3\xbc.txt", "x");
  const std::string file = (d.root / "a b/\xc3\xbc.txt").string();
  // The log joins the arguments with blanks, so the expected call is one line; the blank in the
  // path is already %20.
  const std::string bus =
      "dbus-send --session --print-reply --dest=org.freedesktop.FileManager1 --type=method_call "
      "/org/freedesktop/FileManager1 org.freedesktop.FileManager1.ShowItems array:string:file://" +
      percent_encode_path(file) + " string:";
  EXPECT_TRUE(percent_encode_path(file).ends_with("/a%20b/%C3%BC.txt"));
  d.write("bus-status", "0");
  ASSERT_TRUE(reveal_in_file_manager(file));
  EXPECT_EQ(d.calls(1), (std::vector<std::string>{bus}));

  // Without a file manager on the bus: the file's folder, a folder itself,
  // and a bare name as it is.
  d.write("bus-status", "1");
  ASSERT_TRUE(reveal_in_file_manager(file));
  // The log is not emptied between steps: one call from before plus the failed dbus-send and the
  // xdg-open make three, and the next two reveals add two each, hence 5 and 7.
  auto calls = d.calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "xdg-open " + (d.root / "a b").string());
  ASSERT_TRUE(reveal_in_file_manager((d.root / "a b").string()));
  EXPECT_EQ(d.calls(5).back(), "xdg-open " + (d.root / "a b").string());
  ASSERT_TRUE(reveal_in_file_manager("notes.txt"));
  EXPECT_EQ(d.calls(7).back(), "xdg-open notes.txt");

  // How it went is not told back: the call answers before the file manager
  // does, and a folder that could not be opened either is still no error.
  d.write("bin/dbus-send",
          "#!/bin/sh\nwhile [ ! -e '" + (d.root / "go").string() + "' ]; do sleep 0.05; done\nexit 1\n");
  d.write("bin/xdg-open",
          "#!/bin/sh\nprintf 'xdg-open %s\\n' \"$*\" >> '" + (d.root / "calls.log").string() + "'\nexit 3\n");
  // dbus-send now waits for the file go, which does not exist yet, so a reveal that waited for its
  // outcome could not return in time.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(reveal_in_file_manager(file));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  d.write("go", "");
  // The new dbus-send logs nothing, so just the xdg-open is added: seven and one make eight.
  EXPECT_EQ(d.calls(8).back(), "xdg-open " + (d.root / "a b").string());
}

// Shells and platform facts, computer name, ws_info, quiet sessions, opening
// links and the companion run with a secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "features/desktop/app_name.hpp"
#include "features/companion/client/companion_run.hpp"
#include "features/desktop/computer_name.hpp"
#include "app/app_state.hpp"
#include "features/desktop/open_links.hpp"
#include "base/login_shells.hpp"
#include "features/desktop/quiet.hpp"
#include "features/desktop/view_link.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::EnvGuard;
using ondrel::testing::Sandbox;

// Records what would have been started instead of starting it.
struct RecordingLauncher {
  // Guards both lists, because the reveal calls arrive from another thread.
  std::mutex mu;
  std::condition_variable cv;
  // One list per callback: started holds what was to be opened, ran holds the calls whose yes or
  // no decides how the reveal goes on.
  std::vector<std::vector<std::string>> started, ran;
  // The answer the second callback gives. False sends the reveal on to its fallback, which then
  // shows up in started.
  bool file_manager_answers = true;

  // The callbacks hold a pointer to this object, so it has to stay in place until the destructor
  // puts the normal launcher back.
  RecordingLauncher() {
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
          return file_manager_answers;
        },
    });
  }
  ~RecordingLauncher() { reset_desktop_launcher(); }
  // Flattens a command into program and arguments, so that tests can compare it with a plain list.
  static std::vector<std::string> line(const process::Command& c) {
    std::vector<std::string> l{c.program};
    l.insert(l.end(), c.args.begin(), c.args.end());
    return l;
  }
  // Waits for the reveal thread's file-manager call (and its fallback).
  void wait_for(size_t ran_count, size_t started_count) {
    // The numbers are totals since the object was made, not new calls. After five seconds it
    // returns without a word, so the caller has to check the lists itself.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return ran.size() >= ran_count && started.size() >= started_count; });
  }
};

}  // namespace

TEST(Shells, KindsNamesAndList) {
  struct Case {
    const char* path;
    ShellKind kind;
    const char* name;
  } cases[] = {
      {"/bin/zsh", ShellKind::zsh, "zsh"},
      {"/opt/Bash", ShellKind::bash, "Bash"},
      {"C:\\Windows\\powershell.exe", ShellKind::powershell, "Windows PowerShell"},
      {"C:\\pwsh\\pwsh.exe", ShellKind::powershell, "PowerShell 7"},
      {"cmd.exe", ShellKind::cmd, "Command Prompt"},
      {"wsl", ShellKind::wsl, "WSL"},
      {"/bin/sh", ShellKind::posix, "sh"},
      {"", ShellKind::posix, ""},
  };
  // The kind comes from the file name without folder, letter case or .exe, while the id keeps the
  // path as given. An empty path is no error but a posix shell with an empty name.
  for (const auto& c : cases) {
    auto s = shell_info(c.path);
    EXPECT_EQ(s.kind, c.kind) << c.path;
    EXPECT_EQ(s.name, c.name) << c.path;
    EXPECT_EQ(s.id, c.path);
  }

  {
    Sandbox sb;
    // bash2/bash gives a second program with the same name in another folder.
    for (const char* n : {"zsh", "bash", "bash2/bash", "fish", "sh"}) sb.write(n, "");
    auto p = [&](const char* n) { return sb.path(n).string(); };
    // Each line tries one rule: a comment, plain sh, a Windows line end, a second bash, a trailing
    // comment, a repeated path, a blank line and a shell that does not exist. zsh stands late in
    // the file on purpose.
    sb.write("shells", "# comment\n" + p("sh") + "\n" + p("bash") + "\r\n" + p("bash2/bash") + "\n" + p("zsh") + "\n" +
                           p("fish") + "  # the fish\n" + p("fish") + "\n  \n/no/such/zsh\n");
    EnvGuard shell("SHELL", p("zsh"));
    auto list = list_shells(p("shells"));
    std::vector<std::string> paths;
    for (auto& s : list) paths.push_back(s.path);
    // zsh moves to the front because SHELL names it. sh is left out although the file is there,
    // the second bash gives way to the first, and fish appears once.
    EXPECT_EQ(paths, (std::vector<std::string>{p("zsh"), p("bash"), p("fish")}));
    // Without a list file, the shell from SHELL is still offered.
    EXPECT_EQ(list_shells(p("missing")).size(), 1u);

    EXPECT_EQ(resolve_shell(std::nullopt, p("missing"))->path, p("zsh"));
    EXPECT_EQ(resolve_shell(p("fish"), p("shells"))->kind, ShellKind::fish);
    // A chosen shell that is gone gives an error and is not quietly replaced by the default one.
    EXPECT_EQ(resolve_shell("/gone/zsh", p("shells")),
              std::unexpected(std::string("The shell /gone/zsh isn't on this computer (any more). Pick another one.")));
  }

  // A Unix shell gets no folder argument, so "/p" does not appear. WSL gets the folder through
  // --cd, with ~ standing in for an empty one, and the distribution goes before it.
  EXPECT_EQ(terminal_launch_argv(shell_info("/usr/bin/fish"), "/p"), (std::vector<std::string>{"/usr/bin/fish", "-l"}));
  EXPECT_EQ(terminal_launch_argv(shell_info("wsl.exe"), ""), (std::vector<std::string>{"wsl.exe", "--cd", "~"}));
  auto distro = shell_info("wsl.exe");
  distro.distro = "Debian";
  EXPECT_EQ(terminal_launch_argv(distro, "/w"), (std::vector<std::string>{"wsl.exe", "-d", "Debian", "--cd", "/w"}));

  auto info = platform_info_json(shell_info(""), {}, false);
  // Compared as text, so the order of the keys counts too. The processor name is taken from the
  // answer itself because it depends on the machine running the test.
  EXPECT_EQ(info.dump(), R"({"os":"linux","arch":")" + info["arch"].get<std::string>() +
                             R"(","fileManager":"Files","shell":{"id":"","path":"","kind":"posix","name":""},)"
                             R"("shells":[],"keychain":false})");
}

TEST(ComputerName, NamesAndHosts) {
  // Just the first line counts, and of that the part before the first dot. A leading dash is
  // refused outright, and long names are cut to 64 characters.
  EXPECT_EQ(short_host_name("build-box.example.com\nmore"), "build-box");
  EXPECT_EQ(short_host_name("  -x  "), std::nullopt);
  EXPECT_EQ(short_host_name(std::string(100, 'h')), std::string(64, 'h'));
  // The literal is split because \x takes every hex digit that follows: written in one piece,
  // \x01b would be the single character 0x1b. The control character is dropped and a and b close
  // up.
  EXPECT_EQ(short_host_name("a\x01" "b.c"), "ab");
  EXPECT_EQ(short_host_name(""), std::nullopt);

  // "Box" and "BOX" differ in case alone, so they become one host with the first spelling. The
  // first argument feeds the name and not the hosts.
  auto r = computer_name_from("box", "Box\n", "BOX");
  EXPECT_EQ(r.to_json().dump(), R"({"name":"box","hosts":["Box"]})");
  // The closing dot and .local are removed, but another domain stays. So studio and
  // studio.example.com are two hosts, and a name of nothing but .local gives none.
  r = computer_name_from(std::nullopt, "studio.local.\n", "studio.example.com");
  EXPECT_EQ(r.name, std::nullopt);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"studio", "studio.example.com"}));
  EXPECT_TRUE(computer_name_from(" ", ".local", std::nullopt).hosts.empty());
  EXPECT_EQ(computer_name_from(std::nullopt, std::nullopt, std::nullopt).to_json().dump(),
            R"({"name":null,"hosts":[]})");
}

TEST(AppInfo, IdentityAndFolders) {
  EXPECT_TRUE(usable_login("dev"));
  for (const char* bad : {"", "-x", "a b", "a:b", "a\tb"}) EXPECT_FALSE(usable_login(bad)) << bad;
  // In this field of the passwd line, & stands for the login with a capital first letter, and the
  // name ends at the first comma: "Ann &,Room 1" gives "Ann Ann".
  EXPECT_EQ(full_name_from_passwd("ann:x:1000:1000:Ann &,Room 1,,:/home/ann:/bin/bash", "ann"), "Ann Ann");
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1:&:/h:/bin/sh", "bob"), "Bob");
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1::/h:/bin/sh", "bob"), std::nullopt);
  // The line stops right after the name field. Such a short line is not used, even though a name
  // could be read from it.
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1:Bob", "bob"), std::nullopt);

  Sandbox sb;
  auto state = AppState::create(sb.root, "h", "a", 4242);
  // The guard lives inside the lambda, so HOME is missing just while the answer is built and is
  // back for the rest of the test.
  auto j = [&] {
    EnvGuard env("HOME", std::nullopt);
    env.set("ONDREL_DATA_DIR", "  /data/ondrel ");
    return ws_info_json(state, {"dev", std::nullopt});
  }();
  EXPECT_EQ(j["hook_port"], 4242);
  // Without HOME the answer falls back to the root folder, and the blanks around the data folder
  // are trimmed.
  EXPECT_EQ(j["home"], "/");
  EXPECT_EQ(j["data_dir"], "/data/ondrel");
  EXPECT_EQ(j["shell_dir"], (sb.root / "shell").string());
  EXPECT_TRUE(fs::is_directory(sb.root / "shell"));
  EXPECT_EQ(j["full_name"], nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"hook_port", "settings_path", "home", "data_dir", "queen_dir", "shell_dir",
                                            "login", "full_name"}));

  // Asks the real machine, so no more than a non-empty login can be expected; an account may have
  // no full name.
  auto who = user_identity();
  EXPECT_FALSE(who.login.empty());
}

TEST(Quiet, PsLinesAndDecisions) {
  // The fields are process, parent and elapsed time. 01:02 is 62 seconds, and 2-03:04:05 is 172800
  // + 10800 + 240 + 5 = 183845.
  EXPECT_EQ(parse_ps_line("  12   1  01:02"), (PsRecord{12, 1, 62}));
  EXPECT_EQ(parse_ps_line("+12 +1 2-03:04:05 extra"), (PsRecord{12, 1, 2 * 86400 + 3 * 3600 + 4 * 60 + 5}));
  // Refused are a missing field, letters, a time without a colon, one with four parts, and a
  // process number too large for 32 bits.
  for (const char* bad : {"12 1", "x 1 00:01", "1 2 5", "1 2 1:2:3:4", "1 2 a:01", "99999999999 1 00:01"})
    EXPECT_EQ(parse_ps_line(bad), std::nullopt) << bad;

  // Ties each session or shell to the process it was started as. The table below gives ages in
  // seconds, so a smaller number means a later start.
  const std::vector<std::pair<std::string, uint32_t>> live{{"s1", 100}, {"s2", 200}, {"shell", 300}, {"idle", 400}};
  const std::vector<PsRecord> ps{
      {100, 1, 1000}, {101, 100, 950}, {102, 101, 910},  // launched with s1, the last at exactly +90 s
      {200, 1, 1000}, {201, 200, 500},                   // s2 runs a tool started later
      {300, 1, 800},  {301, 300, 5},                     // the shell runs a program
      {400, 1, 800},
  };
  // A session is quiet when no process below it started more than 90 seconds after it. 102 started
  // 1000 - 910 = 90 seconds after s1 and still belongs to the launch; 201 came 500 seconds after
  // s2 and counts as work.
  auto ids = [&](std::vector<QuietItem> items) { return quiet_ids(items, live, ps); };
  // An unknown session is left out, and a session asked for twice is answered twice, in the order
  // asked.
  EXPECT_EQ(ids({{"s1", {}}, {"s2", {}}, {"unknown", {}}, {"s1", {}}}), (std::vector<std::string>{"s1", "s1"}));
  // The second value names a shell that has to be quiet too: 301 keeps this one busy, so s1 is
  // held back. A shell that is not in the table holds nothing back.
  EXPECT_EQ(ids({{"s1", "shell"}}), std::vector<std::string>{});
  EXPECT_EQ(ids({{"s1", "idle"}, {"s1", "not-in-table"}}), (std::vector<std::string>{"s1", "s1"}));
  EXPECT_EQ(ids({}), std::vector<std::string>{});
  // An empty process table proves nothing, so no session is called quiet.
  EXPECT_TRUE(quiet_ids({{"s1", {}}}, live, {}).empty());
}

TEST(OpenLinks, UrlRules) {
  struct Case {
    const char* url;
    bool ok;
  } app[] = {
      {"https://ondrel.dev/docs", true},
      {"https://help.ondrel.dev", true},
      {"https://claude.ai/new", true},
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
  // Subdomains of the app's own site pass, but evilondrel.dev does not: the ending has to begin at
  // a dot. The GitHub address is matched exactly, so one more slash is enough to refuse it.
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
      {"http://example.com/", false},
  };
  // Here an unlisted public host is fine, so the rules look at its form: no numeric addresses,
  // even written in hex, no single labels, no local endings, no raw non-ASCII letters and no port
  // but 443.
  for (const auto& c : view) EXPECT_EQ(view_link_allowed(c.url), c.ok) << c.url;
  std::string long_link = "https://example.com/" + std::string(2048 - 20, 'a');
  EXPECT_TRUE(view_link_allowed(long_link));
  EXPECT_FALSE(view_link_allowed(long_link + "a"));
  EXPECT_TRUE(punycode_valid("bcher-kva"));
  // In punycode the digit 9 is worth 35 and the threshold never rises above 26, so a run of nines
  // never ends a number and cannot be decoded.
  EXPECT_FALSE(punycode_valid("99999999999"));
}

TEST(OpenLinks, FilesFoldersAndReveal) {
  Sandbox sb;
  RecordingLauncher rec;
  sb.mkdir("src/My Folder");
  sb.write("src/main.rs", "fn main() {}\n");
  // The length is given because the text contains zero bytes, at which a plain literal would stop.
  // It is split after \x7f because E is a hex digit too.
  sb.write("src/tool.bin", std::string("\x7f" "ELF\0\0", 6));
  sb.write("src/run.sh", "echo\n");
  sb.write("src/pic.png", "\x89PNG\r\n\x1a\nrest");
  const std::string cwd = sb.root.string();

  // The blanks and the position :12:4 are removed before the path is looked up below cwd. A web
  // link, as the next call shows, opens here even when a host is named.
  EXPECT_TRUE(open_link_work("  src/main.rs:12:4 ", cwd, false, std::nullopt));
  EXPECT_TRUE(open_link_work("https://example.com/x", cwd, false, std::string("some-host")));
  EXPECT_EQ(open_link_work("https://example.com/a b", cwd, false, std::nullopt),
            std::unexpected(std::string("not a valid link")));
  EXPECT_EQ(open_link_work("src/missing.rs:3", cwd, false, std::nullopt),
            std::unexpected(std::string("Not found: src/missing.rs")));
  {
    // The two refused links must have started nothing, so exactly two entries are expected. The
    // size is asserted first because the lines below index into the list.
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.started.size(), 2u);
    EXPECT_EQ(rec.started[0], (std::vector<std::string>{"xdg-open", (sb.root / "src/main.rs").string()}));
    EXPECT_EQ(rec.started[1], (std::vector<std::string>{"xdg-open", "https://example.com/x"}));
  }

  // Not a viewer file, a script, or reveal asked: shown in the file manager.
  for (const char* target : {"src/tool.bin", "src/run.sh"}) EXPECT_TRUE(open_link_work(target, cwd, false, std::nullopt));
  // A picture could be opened directly; the true argument alone sends it to the file manager.
  EXPECT_TRUE(open_link_work("src/pic.png", cwd, true, std::nullopt));
  // The reveals run on their own thread, so the lists may not be looked at before three calls have
  // arrived.
  rec.wait_for(3, 2);
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.ran.size(), 3u);
    EXPECT_EQ(rec.ran[0].front(), "dbus-send");
    EXPECT_EQ(rec.started.size(), 2u);  // nothing opened directly
  }
  // Slashes and ~ stay as they are, and ü is encoded byte by byte from its UTF-8 form.
  EXPECT_EQ(percent_encode_path("/a b/ü~x"), "/a%20b/%C3%BC~x");

  // The file manager does not answer: the folder holding the file opens.
  rec.file_manager_answers = false;
  // Returns true even though the file manager will say no. The failure shows up later, as a third
  // entry in started, which is why the wait below asks for both totals.
  EXPECT_TRUE(reveal_in_file_manager((sb.root / "src/main.rs").string()));
  rec.wait_for(4, 3);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.started.back(), (std::vector<std::string>{"xdg-open", (sb.root / "src").string()}));
  }

  // A file gets the same message as a missing path, because this call takes folders alone.
  EXPECT_EQ(reveal_folder((sb.root / "src/main.rs").string()), std::unexpected(std::string("folder not found")));
  EXPECT_EQ(reveal_folder((sb.root / "nope").string()), std::unexpected(std::string("folder not found")));
  EXPECT_TRUE(reveal_folder((sb.root / "src/My Folder").string()));
  // A source file is refused here and sent to the editor, while the picture below may open.
  EXPECT_EQ(open_artifact_path((sb.root / "src/main.rs").string(), false),
            std::unexpected(std::string("Open it in the editor: files of a host only open here as text.")));
  EXPECT_TRUE(open_artifact_path((sb.root / "src/pic.png").string(), false));
  EXPECT_EQ(strip_position("a.rs:1:2"), "a.rs");
  // Just a colon followed by digits at the end is taken off, so a bare colon stays and "C:x:10"
  // keeps its first colon.
  EXPECT_EQ(strip_position("a.rs:"), "a.rs:");
  EXPECT_EQ(strip_position("C:x:10"), "C:x");
}

TEST(CompanionRun, SecretOnInputOnly) {
  const std::string secret = "tok-1234567890abcdef";
  // The command gets the secret through its input and repeats it on both streams, so both have to
  // be masked. The output comes first, then an empty line, then the error text.
  auto r = run_ondrel_with_input(process::Command::shell("read s; echo \"got $s\"; echo \"$s\" >&2"), secret, 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output, "got [redacted]\n\n[redacted]\n");

  auto err_only = run_ondrel_with_input(process::Command::shell("echo oops >&2; exit 1"), secret, 5s);
  ASSERT_TRUE(err_only);
  EXPECT_FALSE(err_only->success);
  // With one stream silent there is no separating empty line, and a failing exit is still a result
  // and not an error.
  EXPECT_EQ(err_only->output, "oops\n");
  auto silent = run_ondrel_with_input(process::Command::argv("/bin/true"), secret, 5s);
  EXPECT_EQ(silent->output, "");
  EXPECT_TRUE(silent->success);

  // The time is measured to show that the call gives up soon after 300 ms and does not sit out the
  // 30 seconds of sleep.
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(run_ondrel_with_input(process::Command::argv("/bin/sleep", {"30"}), secret, 300ms),
            std::unexpected(std::string("it took too long")));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  t = std::chrono::steady_clock::now();
  // The background sleep inherits the output and keeps it open after the shell has ended. Waiting
  // for the end of that output would use up the whole 10 seconds, so the call has to return once
  // the shell itself is done.
  auto bg = run_ondrel_with_input(process::Command::shell("sleep 30 & echo started"), secret, 10s);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t, 4s);
  // A program that cannot be started gives an error with the system's reason, unlike one that runs
  // and fails.
  EXPECT_EQ(run_ondrel_with_input(process::Command::argv("/no/ondrel"), secret, 1s),
            std::unexpected(std::string("ondrel did not start: No such file or directory")));
}

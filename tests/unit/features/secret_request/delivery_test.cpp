/*
 * Tests the way of a secret from its source to a file that can be read once: the value is checked,
 * fetched from 1Password or the keyring if need be, and served through a pipe by a detached
 * writer, here or on an SSH host. The pipe's folder goes away after the read or at expiry, and the
 * logbook records what happened without the value. Reads, expiry and logging happen in other
 * processes or later, so the tests wait for them with eventually. Rig bundles the sandbox, the
 * context and the notes that most of these tests share.
 */
#include "features/secret_request/delivery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "features/logbook/logbook.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {
namespace {

using namespace secret_request;
using namespace std::chrono_literals;

// Holds both kinds of quote, a backslash, a newline, two forms of command substitution and a
// two-byte UTF-8 character. One missed quoting step on the way through the shell would change the
// value that is read back.
const std::string kTricky = "it's a \\ \"quoted\"\nsecret $(id) `x` \xC3\xA9";

std::string op_standin() { return std::string(ONDREL_TEST_BINARY_DIR) + "/standins/op/op"; }

// Reads a one-read file the way an agent does.
process::RunResult cat(const std::string& path) {
  process::RunOptions o;
  // Opening a pipe that has no writer blocks, so the limit keeps a failed delivery from hanging
  // the whole run.
  o.time_limit = 60s;
  auto r = process::run(process::Command::argv("/bin/cat", {path}), o);
  // Only a failure to run cat is reported here. A non-zero exit is still a result, which the
  // caller judges: the second read of a file is meant to fail.
  EXPECT_TRUE(r) << r.error();
  return *r;
}

std::vector<Json> logbook_events(const std::filesystem::path& data) {
  // The tests index this list by position and rely on the earlier event coming first, such as
  // secret.allowed before secret.read.
  return logbook::query_logbook(logbook::logbook_dir(data), {})["events"].get<std::vector<Json>>();
}

// Serves as the condition for eventually, because the read and expiry events are written some time
// after deliver_secret has returned.
bool logged(const std::filesystem::path& data, std::string_view kind) {
  for (const auto& e : logbook_events(data))
    if (e.value("kind", "") == kind) return true;
  return false;
}

// The note callback captures this, so a Rig has to stay where it was built: a copy's callback
// would still append to the first object's notes.
struct Rig {
  Sandbox box;
  SecretContext ctx;
  std::vector<std::string> notes;
  SecretLogFields fields{"s-1", "Worker one", "worker", "/src/app"};

  Rig() {
    ctx.data_dir = box.mkdir("data");
    ctx.logbook_dir = logbook::logbook_dir(ctx.data_dir);
    ctx.note = [this](std::string_view t) { notes.emplace_back(t); };
  }
  // The scenario file reaches the test's op program through an environment variable, so this has
  // to run before the first read from 1Password.
  void scenario(const std::string& json) {
    box.write("op.json", json);
    box.set_env("OP_STANDIN_SCENARIO", box.path("op.json").string());
    ctx.op_program = op_standin();
  }
};

TEST(SecretDelivery, ValueChecks) {
  // The lower limit counts characters, not bytes: three two-byte letters are 6 bytes and refused,
  // and one more x makes 4 characters and passes. The upper limit accepts 16384 and refuses 16385.
  // The explicit length 5 keeps the NUL inside the last value; without it the string would end at
  // "ab" and be refused for being short.
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {{"abc", false},
               {"abcd", true},
               {"\xC3\xA9\xC3\xA9\xC3\xA9", false},
               {"\xC3\xA9\xC3\xA9\xC3\xA9x", true},
               {std::string(16384, 'v'), true},
               {std::string(16385, 'v'), false},
               {std::string("ab\0cd", 5), false}};
  for (const auto& c : cases) EXPECT_EQ(check_secret_value(c.value).has_value(), c.ok) << c.value.size();
  EXPECT_EQ(check_secret_value("abc").error(), "The value is shorter than 4 characters.");
  EXPECT_EQ(check_secret_value(std::string(16385, 'v')).error(), "The value is longer than 16 KB or holds a NUL byte.");
}

TEST(SecretDelivery, LocalFileIsReadOnceByteForByteAndLogged) {
  Rig rig;
  // No host is named, so the file is made on this computer, below the data folder.
  auto answer = deliver_secret(
      rig.ctx, rig.fields, {std::nullopt, "API_TOKEN", PastedValue{kTricky}, Scope::session, "allowed on the card"});
  ASSERT_TRUE(answer) << answer.error();
  // The answer goes back to the agent, so it may tell where the value is but must not hold it.
  EXPECT_EQ(answer->find(kTricky), std::string::npos);
  // 26 is the length of the phrase searched for, so the path starts right after it and runs up to
  // " (gone after".
  const auto at = answer->find(" is ready for one read at ") + 26;
  const std::string path = answer->substr(at, answer->find(" (gone after") - at);
  EXPECT_TRUE(path.starts_with((rig.ctx.data_dir / "secrets" / "ondrel-secret.").string())) << path;
  EXPECT_TRUE(path.ends_with("/API_TOKEN"));
  EXPECT_EQ(mode_of(rig.ctx.data_dir / "secrets"), 0700u);
  // Rig leaves ttl_seconds alone, so the 300 here also pins the default lifetime.
  EXPECT_EQ(*answer, delivery_answer("API_TOKEN", path, 300, Scope::session));
  EXPECT_TRUE(answer->ends_with("ask again by the same name for the next read, without a card."));
  EXPECT_NE(answer->find(" minutes or the first read; one reader only). Read it only inside the command that needs it, "
                         "e.g.  API_TOKEN=\"$(cat '" +
                         path + "')\" your-command  and never print"),
            std::string::npos);

  auto first = cat(path);
  EXPECT_TRUE(first.success());
  EXPECT_EQ(first.out, kTricky);
  // The writer's side removes the folder only after the read. Without this wait the second cat
  // could still find the pipe and block on it.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(std::filesystem::path(path).parent_path()); }));
  auto second = cat(path);
  EXPECT_FALSE(second.success());
  EXPECT_EQ(second.out, "");

  ASSERT_TRUE(eventually([&] { return logged(rig.ctx.data_dir, "secret.read"); }));
  auto events = logbook_events(rig.ctx.data_dir);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "secret.allowed");
  EXPECT_EQ(events[0]["summary"], "API_TOKEN \xC2\xB7 this session \xC2\xB7 pasted \xC2\xB7 allowed on the card");
  EXPECT_EQ(events[0]["tool"], "cloud_request_secret");
  EXPECT_EQ(events[0]["key"], "s-1");
  EXPECT_EQ(events[1]["summary"], "API_TOKEN \xC2\xB7 this session \xC2\xB7 pasted");
  // The search uses a piece of the value that JSON leaves as it is. The whole value would never
  // match in dumped text, since its quotes, backslash and newline are escaped there.
  for (const auto& e : events) EXPECT_EQ(json::dump(e).find("secret $(id)"), std::string::npos);
}

TEST(SecretDelivery, UnreadFileExpires) {
  Rig rig;
  // One second lets the test see the expiry quickly. The answer still speaks of 1 minutes, so this
  // short lifetime is not shown as 0.
  rig.ctx.ttl_seconds = 1;
  auto answer = deliver_secret(rig.ctx, rig.fields,
                               {std::nullopt, "API_TOKEN", PastedValue{"abcdef"}, Scope::once, "allowed on the card"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->find("(gone after 1 minutes"), std::string::npos);
  EXPECT_TRUE(answer->ends_with("For another read, ask again: the person decides each time."));
  ASSERT_TRUE(eventually([&] { return logged(rig.ctx.data_dir, "secret.expired"); }));
  // Expiry removes the file's own folder but keeps the secrets folder; is_empty would throw if
  // that were gone too.
  EXPECT_TRUE(std::filesystem::is_empty(rig.ctx.data_dir / "secrets"));
}

// The secret's name equals its value, so any answer that names the secret would show it. ABCD has
// the 4 characters the value check asks for, so the refusal comes from the look at the finished
// answer, and no allowed event is logged.
TEST(SecretDelivery, AnAnswerThatWouldShowTheValueIsWithheld) {
  Rig rig;
  auto answer = deliver_secret(rig.ctx, rig.fields,
                               {std::nullopt, "ABCD", PastedValue{"ABCD"}, Scope::project, "allowed on the card"});
  EXPECT_EQ(answer, std::unexpected(std::string(kWouldShowValue)));
  EXPECT_FALSE(logged(rig.ctx.data_dir, "secret.allowed"));
}

TEST(SecretDelivery, OnePasswordOutcomes) {
  Rig rig;
  rig.box.write("calls.log", "");
  // The log member makes the op program record its arguments, and each reference plays one
  // outcome: a value, an error text, an exit code, raw bytes or no answer at all.
  rig.scenario(R"({"log": ")" + rig.box.path("calls.log").string() + R"(", "references": {
      "op://v/i/ok": {"value": "from-1password"},
      "op://v/i/gone": {"fail": "[ERROR] 2026/12/18 \"gone\" isn't an item\nsecond line"},
      "op://v/i/quiet": {"fail": "", "exit": 3},
      "op://v/i/blank": {"fail": "\nvault locked"},
      "op://v/i/bytes": {"hex": "ff fe 41 42"},
      "op://v/i/short": {"value": "abc"},
      "op://v/i/slow": {"hang": true}}})");
  // Bounds the hanging reference, and is the "1 s" quoted in its note.
  rig.ctx.op_limit = 1s;
  EXPECT_EQ(read_secret_source(rig.ctx, OpReference{"op://v/i/ok"}), "from-1password");
  // The log holds exactly one call with tab-separated arguments. With --no-newline op adds no line
  // end, which would otherwise become part of the value.
  EXPECT_EQ(rig.box.read("calls.log"), "read\t--no-newline\top://v/i/ok\n");

  // Only the first line of op's error text gets into the note. "gone" therefore loses its second
  // line, and "blank", whose text starts with a newline, leaves nothing after the colon, while a
  // wholly empty text becomes "no answer". A value that op does return passes the same length
  // check as a pasted one.
  struct Case {
    std::string ref, note;
  } cases[] = {
      {"op://v/i/gone", "1Password: op could not read that reference: [ERROR] 2026/12/18 \"gone\" isn't an item"},
      {"op://v/i/quiet", "1Password: op could not read that reference: no answer"},
      {"op://v/i/blank", "1Password: op could not read that reference: "},
      {"op://v/i/bytes", "1Password: op's answer is not text."},
      {"op://v/i/short", "1Password: The value is shorter than 4 characters."},
      {"op://v/i/slow", "1Password: op did not answer within 1 s (is 1Password locked?)."},
  };
  for (const auto& c : cases) {
    // The whole list is compared below, so notes from the case before have to go; each case must
    // leave exactly one.
    rig.notes.clear();
    // The caller gets the same general error for every case. What op said goes only to ctx.note.
    EXPECT_EQ(read_secret_source(rig.ctx, OpReference{c.ref}), std::unexpected(std::string(kOpFailed))) << c.ref;
    EXPECT_EQ(rig.notes, std::vector<std::string>{c.note}) << c.ref;
  }

  // Without a program the caller still sees the general error, and the note carries the set-up
  // steps instead.
  rig.ctx.op_program.reset();
  rig.notes.clear();
  EXPECT_EQ(read_secret_source(rig.ctx, OpReference{"op://v/i/ok"}), std::unexpected(std::string(kOpFailed)));
  ASSERT_EQ(rig.notes.size(), 1u);
  EXPECT_EQ(rig.notes[0],
            "1Password: The 1Password CLI (op) is not installed. Install the 1Password CLI: brew install "
            "1password-cli (https://developer.1password.com/docs/cli/get-started/). In the 1Password app, turn on "
            "Settings \xE2\x80\xBA Developer \xE2\x80\xBA Integrate with 1Password CLI. Copy a field's reference "
            "(op://vault/item/field) from its menu: Copy Secret Reference.");
}

TEST(SecretDelivery, KeyringSourceNeedsItsItem) {
  Rig rig;
  // Plays a keyring with one good item, one value that is too short and nothing else. Unlike
  // 1Password failures, the reason for a keyring failure is returned to the caller itself.
  rig.ctx.keyring_find = [](std::string_view account) -> std::optional<std::string> {
    if (account == "secret:x:OK") return std::string("kept-value");
    if (account == "secret:x:SHORT") return std::string("ab");
    return std::nullopt;
  };
  EXPECT_EQ(read_secret_source(rig.ctx, KeyringItem{"secret:x:OK"}), "kept-value");
  EXPECT_EQ(read_secret_source(rig.ctx, KeyringItem{"secret:x:NONE"}),
            std::unexpected(std::string("The keyring has no such item for this project.")));
  EXPECT_EQ(read_secret_source(rig.ctx, KeyringItem{"secret:x:SHORT"}),
            std::unexpected(std::string("The value is shorter than 4 characters.")));
}

// Runs the script as the delivery does, with only `path` for PATH.
std::string run_script(const std::string& script, const std::string& path) {
  // With -s bash reads the script from standard input, so the value inside the script stays out of
  // the arguments. The other two options keep start-up files from changing the run.
  auto cmd = process::Command::argv("/bin/bash", {"--noprofile", "--norc", "-s"});
  // An inherited PATH would let the script find the real systemd-run or setsid, and the two ways
  // of detaching could not be told apart.
  cmd.clear_env = true;
  cmd.env("PATH", path).env("LC_ALL", "C");
  process::RunOptions o;
  o.input = script;
  o.time_limit = 60s;
  auto r = process::run(cmd, o);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  return r ? r->out : "";
}

TEST(SecretDelivery, TheScriptDetachesWithSystemdRunOrWithNothing) {
  Sandbox box;
  // Only the programs the script needs, without systemd-run and setsid.
  const auto bare = box.mkdir("bare");
  // Each name is looked up in the system folders and linked, so a program that the script uses but
  // that is missing from this list is not found when it runs.
  for (const char* p : {"mkdir", "chmod", "find", "mktemp", "mkfifo", "rm", "rmdir", "id", "sleep"})
    std::filesystem::create_symlink(process::resolve_program(p, {"PATH=/usr/bin:/bin"}), bare / p);
  // A systemd-run that logs its arguments and runs its command.
  const auto fake = box.mkdir("fake");
  box.write("fake/systemd-run", "#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"" + box.path("systemd-run.log").string() +
                                    "\"\nwhile [[ $1 == --* ]]; do shift; done\nexec \"$@\"\n");
  std::filesystem::permissions(fake / "systemd-run", std::filesystem::perms::owner_all);

  // The first round has no helper to detach with. The second puts the fake systemd-run ahead of
  // the same programs, so only the way of detaching differs.
  for (const auto& path : {bare.string(), fake.string() + ":" + bare.string()}) {
    const auto base = box.mkdir("base");
    const std::string out = run_script(one_read_script(process::shell_quote(base.string()), "TOKEN", kTricky, 300),
                                       path);
    auto file = parse_one_read_path(out, "TOKEN");
    ASSERT_TRUE(file) << out;
    EXPECT_EQ(mode_of(*file) & 0777, 0600u);
    EXPECT_EQ(cat(*file).out, kTricky) << path;
  }
  const std::string log = box.read("systemd-run.log");
  // Two calls are expected: one that runs /bin/true in a scope, and one that starts bash with a
  // command in a scope of its own.
  EXPECT_NE(log.find("--user --scope --quiet /bin/true"), std::string::npos) << log;
  EXPECT_NE(log.find("--user --scope --quiet --collect /bin/bash --noprofile --norc -c"), std::string::npos) << log;
  // The value never stands in a program's arguments.
  EXPECT_EQ(log.find("quoted"), std::string::npos) << log;
}

// The processes of this computer whose arguments hold `role` and then a
// path that begins with `path`.
std::vector<pid_t> processes_for(std::string_view role, const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    const std::string name = p.path().filename().string();
    // In /proc the folders with all-digit names are the processes; everything else there is passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = proc_cmdline(p.path());
    // Arguments are separated by NUL in a process's command line, so this matches the role as the
    // end of one argument and the path as the start of the next.
    if (cmd.find(std::string(role) + '\0' + path) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(SecretDelivery, AnUnreadFileExpiresAndReleasesItsWriter) {
  Sandbox box;
  const auto base = box.mkdir("base");
  // The lifetime is 1 second and nobody opens the pipe, so its writer stays blocked until the
  // expiry ends it.
  auto file = parse_one_read_path(
      run_script(one_read_script(process::shell_quote(base.string()), "TOKEN", "abcdef", 1), "/usr/bin:/bin"), "TOKEN");
  ASSERT_TRUE(file);
  const auto folder = std::filesystem::path(*file).parent_path();
  // Removing a pipe does not wake a process that is blocked opening it. The folder, the writer and
  // the expiry process are therefore each waited for separately.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); }, 15s));
  EXPECT_TRUE(eventually([&] { return processes_for("ondrel-secret-writer", *file).empty(); }, 15s));
  EXPECT_TRUE(eventually([&] { return processes_for("ondrel-secret-expiry", *file).empty(); }, 15s));
}

TEST(SecretDelivery, ClearingAnEarlierRunsFoldersEndsTheirWriters) {
  Sandbox box;
  const auto folder = box.mkdir("secrets");
  const auto dir = box.mkdir("secrets/ondrel-secret.earlier");
  const auto fifo = dir / "TOKEN";
  // A real pipe is needed: with a regular file the writer below would finish at once and nothing
  // would be left to end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer as an earlier build left it: waiting to open its pipe.
  auto writer = process::spawn(
      process::Command::argv("/bin/bash", {"--noprofile", "--norc", "-c", "printf '%s' abcdef > \"$1\"; rm -rf \"$2\"",
                                           "ondrel-secret-writer", fifo.string(), dir.string()}),
      process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  ASSERT_TRUE(writer) << writer.error();
  // The new process shows these arguments only once bash has been started in it. Clearing earlier
  // could miss it, so the test waits until it can be found.
  ASSERT_TRUE(eventually([&] { return !processes_for("ondrel-secret-writer", fifo.string()).empty(); }));
  clear_stale_one_read_dirs(folder);
  EXPECT_FALSE(std::filesystem::exists(dir));
  auto ended = writer->wait_for(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(ended);
  // The writer has ended but did not exit by itself. Had a reader released it, it would have run
  // its rm and exited normally.
  EXPECT_FALSE(ended->exited);
}

// Lines before the path are ignored, but the path has to be the last line, end in the asked name
// and lie in a folder whose name begins with "ondrel-secret.".
TEST(SecretDelivery, PathParsing) {
  EXPECT_EQ(parse_one_read_path("noise\n/d/ondrel-secret.abc/TOKEN\n", "TOKEN"), "/d/ondrel-secret.abc/TOKEN");
  for (const char* bad :
       {"", "/d/ondrel-secret.abc/OTHER\n", "/d/other/TOKEN\n", "/d/ondrel-secret.abc/TOKEN\nlater\n"})
    EXPECT_EQ(parse_one_read_path(bad, "TOKEN"), std::unexpected(std::string(kNoOneReadFile))) << bad;
}

TEST(SecretDelivery, OnAHostTheFileIsReadOnceThere) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Rig local;
  auto answer = deliver_secret(local.ctx, local.fields,
                               {SshRig::kAlias, "HOST_TOKEN", PastedValue{kTricky}, Scope::project,
                                "served from the project's kept source"});
  ASSERT_TRUE(answer) << answer.error();
  const auto at = answer->find(" is ready for one read at ") + 26;
  const std::string path = answer->substr(at, answer->find(" (gone after") - at);
  // On a host the file is made below the home folder's cache, not below this computer's data
  // folder.
  EXPECT_TRUE(path.starts_with(rig->home() + "/.cache/ondrel-secrets/ondrel-secret.")) << path;
  EXPECT_TRUE(
      answer->ends_with("The person allowed it always for this project: ask again by the same name for the "
                        "next read."));

  EXPECT_EQ(rig->host_bash("cat '" + path + "'"), kTricky);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // The "|| true" keeps the remote command successful once the folder is gone, so an empty output
  // is the sign of removal.
  ASSERT_TRUE(eventually([&] { return rig->host_bash("[ -e '" + folder + "' ] && echo there || true") == ""; }));
  EXPECT_EQ(rig->host_bash("cat '" + path + "' 2>/dev/null || true"), "");

  // Its read there is not followed: the logbook says so.
  auto events = logbook_events(local.ctx.data_dir);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["summary"],
            "HOST_TOKEN \xC2\xB7 always for this project \xC2\xB7 pasted \xC2\xB7 served from the project's kept "
            "source \xC2\xB7 on rig: its read or expiry there is not reported");
  EXPECT_FALSE(logged(local.ctx.data_dir, "secret.read"));
}

TEST(SecretDelivery, AHostThatCannotBeReachedGetsTheHostSentenceWithoutItsErrors) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Rig local;
  local.ctx.host_limit = 60s;
  auto answer = deliver_secret(local.ctx, local.fields,
                               {SshRig::kRefused, "HOST_TOKEN", PastedValue{"abcdef"}, Scope::once, "x"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The one-read file could not be made on " + std::string(SshRig::kRefused) + ".");
  // No file was made, so nothing may be logged as allowed.
  EXPECT_TRUE(logbook_events(local.ctx.data_dir).empty());
}

}  // namespace
}  // namespace ondrel::testing

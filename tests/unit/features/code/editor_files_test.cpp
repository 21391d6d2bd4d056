// Reading and saving project files through the stand-in companion tool, on
// a real folder and a real git repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/process.hpp"
#include "features/code/file_reads.hpp"
#include "features/code/file_tree.hpp"
#include "features/code/open_files.hpp"
#include "features/code/project_files.hpp"
#include "features/code/save.hpp"
#include "features/companion/client/service.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/service.hpp"
#include "support/companion_test_support.hpp"
#include "support/hostfs_test_support.hpp"

namespace ondrel::code {
namespace {

using namespace ondrel::testing;
namespace fs = std::filesystem;

// Name, email and signing are set on the command line so that commits work without a git identity
// on the computer and do not ask for a key. A failed ASSERT here ends this helper but not the test
// that called it.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", "user.name=t", "-c", "user.email=t@e", "-c", "commit.gpgsign=false"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = process::run(process::Command::argv("git", all).in(dir.string()));
  ASSERT_TRUE(r && r->success()) << args[0] << ": " << (r ? r->err : r.error());
}

class EditorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_data_folder(w.app);
    // The canonical path is needed because tests compare absolute paths built from root, and a
    // temporary folder may itself be reached through a link.
    root = fs::canonical(w.mkdir("proj")).string();
    // No daemon: the tool answers on its command line unless a test starts it.
    w.scenario({{"daemon_no_start", true}});
    forget_service_handle();
  }
  void scenario(Json s) {
    w.scenario(s);
    // A remembered service connection could carry the earlier scenario into the next call, so it
    // is dropped with every change made through this helper.
    forget_service_handle();
  }
  // A failed read is recorded as a test failure and gives a null Json. Tests that expect a failure
  // call read_editor_file themselves.
  Json read(const std::string& path) {
    auto r = read_editor_file(host_files, std::nullopt, root, path);
    EXPECT_TRUE(r) << r.error();
    return r ? write_record(*r) : Json();
  }
  std::expected<Json, Failure> save(const std::string& path, const std::string& text, const std::string& base) {
    // The save channel is checked anew for each save, so a tool removed in the middle of a test is
    // noticed by the next one.
    return save_through_ondrel(host_files, std::nullopt, root, path, text, base,
                               check_save_channel(host_files, std::nullopt));
  }
  StandinWorld w;
  std::string root;
  HostFileService host_files;
};

TEST_F(EditorFiles, ReadsTellWhatTheToolShows) {
  w.write("proj/src/a.ts", "let a = 1;\nlet b = 2;\n");
  w.write("proj/.env", "KEY=1\n");
  // The length is given because the literal would otherwise end at its NUL, leaving a plain text
  // file "ab".
  w.write("proj/bin.dat", std::string("ab\0cd", 5));
  w.write("proj/latin.txt", "caf\xe9\n");
  w.write("proj/huge.txt", std::string(kReadMax + 1, 'x'));
  w.write("proj/edge.txt", std::string(kReadMax, 'y'));
  // The probe covers indexes 0 to kBinaryProbe - 1, so the NUL at index kBinaryProbe is the first
  // byte it does not see.
  std::string late(kBinaryProbe + 10, 'z');
  late[kBinaryProbe] = '\0';
  w.write("proj/late-nul.txt", late);
  scenario(
      {{"daemon_no_start", true},
       {"code_tools", {{"refuse", {{".env", "path: secret file blocked by policy"}}}, {"withhold", {"src/w.ts"}}}}});
  w.write("proj/src/w.ts", "token = 'x'\nrest\n");

  // The path is normalised before it is answered: "./src//a.ts" comes back as "src/a.ts", and abs
  // is built from that.
  Json a = read("./src//a.ts");
  EXPECT_EQ(a["path"], "src/a.ts");
  EXPECT_EQ(a["abs"], root + "/src/a.ts");
  EXPECT_EQ(a["text"], "let a = 1;\nlet b = 2;\n");
  EXPECT_EQ(a["hash"], fnv1a_hex("let a = 1;\nlet b = 2;\n"));
  EXPECT_EQ(a["via"], "cli");
  EXPECT_EQ(a["readonly"], false);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "abs", "mtime_ms", "size", "text", "hash", "via", "readonly"}));

  Json env = read(".env");
  EXPECT_EQ(env["refused"], true);
  // The tool's "path: " prefix is taken off, leaving the reason alone.
  EXPECT_EQ(env["note"], "secret file blocked by policy");
  EXPECT_FALSE(env.contains("text"));

  Json wh = read("src/w.ts");
  EXPECT_EQ(wh["readonly"], true);
  EXPECT_EQ(wh["text"], "[withheld by Ondrel]\nrest\n\n");  // the command line adds its own line feed
  // The hash is of the bytes on disk and not of the text shown. The two differ here, and saving
  // the shown text would replace the token with the withheld mark, hence read-only.
  EXPECT_EQ(wh["hash"], fnv1a_hex("token = 'x'\nrest\n"));
  EXPECT_EQ(wh["note"], "Ondrel shows this file with parts withheld, so it opens read-only.");

  EXPECT_EQ(read("bin.dat")["binary"], true);
  EXPECT_EQ(read("late-nul.txt")["readonly"], false);  // a NUL past the probe is still UTF-8 text
  EXPECT_EQ(read("latin.txt")["not_utf8"], true);
  EXPECT_EQ(read("huge.txt")["too_large"], true);
  EXPECT_FALSE(read("huge.txt").contains("text"));
  // Exactly kReadMax bytes is still read whole; one byte more, as in huge.txt, gives too_large and
  // no text.
  EXPECT_EQ(read("edge.txt")["text"].get<std::string>().size(), kReadMax);
  EXPECT_EQ(read_editor_file(host_files, std::nullopt, root, "../x").error().sentence,
            "This file is outside the project.");
  // An absolute path names its file exactly, a space at its end included.
  w.write("proj/notes ", "spaced\n");
  w.write("proj/notes", "plain\n");
  EXPECT_EQ(read(root + "/notes ")["text"], "spaced\n");
  // A relative path is trimmed at both ends, so " notes " opens "notes" although a file with the
  // trailing space exists beside it.
  EXPECT_EQ(read(" notes ")["text"], "plain\n");
}

TEST_F(EditorFiles, ReadsGoThroughTheServiceOrDirectWithoutTheTool) {
  w.write("proj/a.txt", "hello\n");
  // daemon_no_start is left out here, so this scenario lets the service start.
  scenario({{"tool_calls", {{"project_root", true}}}, {"code_tools", {{"stale", true}}}});
  // The connection has to exist before the read, or the answer would not come by way of the
  // service.
  ASSERT_TRUE(connect_service(true));
  Json a = read("a.txt");
  EXPECT_EQ(a["via"], "service");
  EXPECT_EQ(a["readonly"], false);  // the stale banner is not part of the text
  w.stop_daemon();
  forget_service_handle();
  // Without the tool the file is refused with the shell's word on it; a
  // tool that cannot start at all shows the file as it is.
  w.uninstall();
  // The tool's place was remembered while it was installed, so the caches are cleared to have it
  // looked for again.
  reset_client_caches();
  a = read("a.txt");
  EXPECT_EQ(a["refused"], true);
  EXPECT_NE(a["note"].get<std::string>().find("ondrel"), std::string::npos) << a["note"];
  // This file exists and is executable, but its interpreter does not exist, so starting it fails.
  // That is a different case from a tool that is not found.
  w.write("broken/ondrel", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(w.root / "broken" / "ondrel", std::filesystem::perms::owner_all);
  w.set_env("SHELL", "/nonexistent/shell");
  // PATH holds just the broken tool's folder, so no other tool of that name can be picked up from
  // it.
  w.set_env("PATH", (w.root / "broken").string());
  reset_client_caches();
  a = read("a.txt");
  EXPECT_EQ(a["via"], "direct");
  EXPECT_EQ(a["text"], "hello\n");
}

TEST_F(EditorFiles, EarlierVersionsComeFromTheRepository) {
  // The project is a subfolder of the repository.
  git(root, {"init", "-q", "."});
  w.write("proj/app/x.txt", "one\n");
  w.write("proj/app/blob.bin", std::string("a\0b", 3));
  git(root, {"add", "."});
  git(root, {"commit", "-qm", "one"});
  w.write("proj/app/x.txt", "two\n");
  git(root, {"commit", "-qam", "two"});
  const std::string app = root + "/app";

  // The revision is trimmed and answered as "HEAD~1". The path counts from app and not from the
  // top of the repository, where the file is app/x.txt.
  auto v = read_file_version(host_files, std::nullopt, app, " HEAD~1 ", "x.txt");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_record(*v),
            (Json{{"path", "x.txt"}, {"text", "one\n"}, {"readonly", true}, {"rev", "HEAD~1"}, {"eol_unknown", true}}));
  EXPECT_EQ(record_text(*read_file_version(host_files, std::nullopt, app, "HEAD", "blob.bin")),
            R"({"path":"blob.bin","binary":true})");
  // These are refused before they can change meaning for git: "-p" would be an option, and a colon
  // separates a revision from a path.
  for (const char* bad : {"-p", "HEAD x", "a;b", "HEAD:x"})
    EXPECT_EQ(read_file_version(host_files, std::nullopt, app, bad, "x.txt").error().sentence, "Not a version.") << bad;
  EXPECT_EQ(read_file_version(host_files, std::nullopt, app, "HEAD", "nope.txt").error().sentence,
            "This version of the file is not in the repository.");

  scenario(
      {{"daemon_no_start", true}, {"code_tools", {{"gateway", "secrets masked"}, {"refuse", {{"x.txt", "denied"}}}}}});
  // A refusal for x.txt holds for its versions in the repository as well, and no text is given.
  EXPECT_EQ(write_record(*read_file_version(host_files, std::nullopt, app, "HEAD", "x.txt")),
            (Json{{"path", "x.txt"}, {"rev", "HEAD"}, {"refused", true}, {"note", "denied"}}));
  // The NUL in the content decides here: the version is answered as binary although the gateway is
  // set.
  auto g = read_file_version(host_files, std::nullopt, app, "HEAD~1", "blob.bin");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->binary);
  w.write("proj/app/y.txt", "y\n");
  git(root, {"add", "."});
  git(root, {"commit", "-qm", "y"});
  auto y = read_file_version(host_files, std::nullopt, app, "HEAD", "y.txt");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->text, "y\n");
  // The note comes from the gateway setting, even though this text happens to be unchanged.
  EXPECT_EQ(y->note, "Ondrel withheld parts of this version (secrets masked).");

  // A version past the read limit is too large, also when the tool's
  // output passes the runner's cap and is cut.
  scenario({{"daemon_no_start", true}});
  struct Big {
    const char* name;
    size_t size;
  };
  // The first size is one over the read limit. The second is 16 MiB and 4096 bytes, 16781312 in
  // all, before the 8 bytes of the last lines are added.
  for (const Big& big : {Big{"over.txt", kReadMax + 1}, Big{"cut.txt", (16u << 20) + 4096}}) {
    w.write(std::string("proj/app/") + big.name, std::string(big.size, 'q') + "\nsecret\n");
    git(root, {"add", "."});
    git(root, {"commit", "-qm", big.name});
    auto v = read_file_version(host_files, std::nullopt, app, "HEAD", big.name);
    ASSERT_TRUE(v) << big.name << ": " << v.error();
    // The exact record is compared, so no part of the cut text, nor any error, can slip into the
    // answer.
    EXPECT_EQ(record_text(*v), std::string(R"({"path":")") + big.name + R"(","too_large":true})");
  }
}

TEST_F(EditorFiles, SavesGoThroughTheToolGuardedByTheBase) {
  w.write("proj/a.txt", "old\n");
  // The base is the hash of the content the editor started from. A save goes ahead while the file
  // still has that hash.
  const std::string base = fnv1a_hex("old\n");

  auto saved = save("a.txt", "new\r\n", base);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["ok"], true);
  EXPECT_EQ((*saved)["hash"], fnv1a_hex("new\r\n"));
  // "new\r\n" is 5 bytes: the carriage return is kept and counted, not turned into a plain line
  // feed.
  EXPECT_EQ((*saved)["size"], 5);
  EXPECT_EQ((*saved)["via"], "ondrel");
  EXPECT_EQ(w.read("proj/a.txt"), "new\r\n");
  auto calls = w.log();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& e) {
    return e.contains("client_call") && e["client_call"][4] == "cloud-editor" && e["client_call"][6] == "person";
  }));

  // Changed behind the save: a conflict with the file's hash, nothing written.
  w.write("proj/a.txt", "theirs\n");
  // The answer carries the hash of "theirs\n", the content now on disk, so a caller can tell what
  // it collided with.
  EXPECT_EQ(*save("a.txt", "mine\n", fnv1a_hex("new\r\n")),
            (Json{{"ok", false}, {"conflict", true}, {"path", "a.txt"}, {"hash", fnv1a_hex("theirs\n")}}));
  EXPECT_EQ(w.read("proj/a.txt"), "theirs\n");

  // Deleted outside: re-created from base "absent"; again "absent" finds it there.
  fs::remove(w.path("proj/a.txt"));
  // A hash as base says that a file should be there, so a missing file is an error. Creating it
  // again takes the base "absent".
  EXPECT_EQ(save("a.txt", "x", base).error().sentence, "The file is gone.");
  ASSERT_TRUE(save("a.txt", "back\n", "absent"));
  EXPECT_EQ(w.read("proj/a.txt"), "back\n");
  EXPECT_EQ((*save("a.txt", "again\n", "absent"))["conflict"], true);
  w.mkdir("proj/d");
  // A folder under that name also counts as something being there, but it gives an error and not a
  // conflict, which would need a file's hash.
  EXPECT_EQ(save("d", "x", "absent").error().sentence, "A file is there again.");
  // Missing parent folders are not created on the way.
  EXPECT_EQ(save("gone/b.txt", "x", "absent").error().sentence, "Its folder is gone too.");
  EXPECT_EQ(save("", "x", "absent").error().sentence, "No file.");

  // A link that leads out of the project is refused before anything is sent.
  w.write("outside.txt", "o\n");
  fs::create_symlink(w.path("outside.txt"), w.path("proj/link.txt"));
  // The base matches the linked file's content, so the refusal can come from the link and not from
  // a conflict.
  EXPECT_EQ(save("link.txt", "x", fnv1a_hex("o\n")).error().sentence, "This file is outside the project.");
  fs::create_directory_symlink(w.mkdir("elsewhere"), w.path("proj/out"));
  // new.txt does not exist yet, so it is its folder, a link to elsewhere, that has to be resolved
  // to see that the path leaves the project.
  EXPECT_EQ(save("out/new.txt", "x", "absent").error().sentence, "This file is outside the project.");
  EXPECT_EQ(w.read("outside.txt"), "o\n");
}

TEST_F(EditorFiles, ToolFaultsGiveTheirSentences) {
  w.write("proj/a.txt", "a");
  struct Case {
    Json knobs;
    std::string note_or_error;
  };
  // This is added to the faults where the write may have happened. A plain refusal by the tool
  // does not carry it.
  const std::string tail = " The file may or may not be saved; the app does not send it again.";
  const Case cases[] = {
      {{{"error", {{"code", "forbidden"}, {"message", "the file is protected"}}}},
       "Not saved. Ondrel: the file is protected"},
      {{{"wrong_path", true}}, "Not confirmed: Ondrel's answer names another file." + tail},
      {{{"wrong_bytes", true}}, "Not confirmed: Ondrel reports 2 bytes written; 1 were sent." + tail},
      {{{"exit_after", 3}}, "Not confirmed: Ondrel answered but ended with an error." + tail},
  };
  for (const auto& c : cases) {
    scenario({{"daemon_no_start", true}, {"client_calls", c.knobs}});
    // The file is read again for each case because an unconfirmed save may have written it. With
    // an old hash the next case would end in a conflict and not reach its fault.
    std::string current = w.read("proj/a.txt");
    auto r = save("a.txt", "b", fnv1a_hex(current));
    // A refusal arrives as an error, while an unconfirmed save is a value with a note. With no
    // note the whole answer is printed, so that a mismatch can be understood.
    std::string got = r ? (*r).value("note", json::dump(*r)) : r.error().sentence;
    EXPECT_EQ(got, c.note_or_error) << json::dump(c.knobs);
    if (r) {
      EXPECT_EQ((*r)["unconfirmed"], true);
    }
  }
  // A base that differs wins over a missing tool.
  w.uninstall();
  reset_client_caches();
  // The base is compared before the tool is needed. With a matching base, the next save gets as
  // far as the missing tool.
  EXPECT_EQ((*save("a.txt", "c", "0000000000000000"))["conflict"], true);
  EXPECT_EQ(save("a.txt", "c", fnv1a_hex(w.read("proj/a.txt"))).error().sentence,
            "Not saved: Ondrel wasn't found, and the editor saves only through Ondrel. Install Ondrel, then save "
            "again.");
}

TEST(SaveAnswer, ReadsOnlyTheLastJsonLine) {
  using K = WriteOutcome::Kind;
  const std::string p = "/p/a.txt";
  struct Case {
    bool ok;
    std::string out, err;
    K kind;
    std::string sentence;
  };
  // The expected write is 3 bytes to /p/a.txt. Lines that are not JSON are passed over, so "not
  // json" does not hide the answer, but a later JSON line of another kind does. The last line of
  // standard error, trimmed, is put in brackets. A refusal shows its message, or its code if there
  // is no message; a null message or a code that is a number gives "refused". "/p/./a.txt" passes
  // the path check and fails on its bytes, which must be a whole number and not negative.
  const Case cases[] = {
      {true,
       R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":3})"
       "\nnot json\n",
       "", K::Written, ""},
      {true,
       R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":3})"
       "\n{\"kind\":\"progress\"}\n",
       "oops\nlast words \n", K::Unconfirmed, "Ondrel gave no write answer (last words)."},
      {true, "", "", K::Unconfirmed, "Ondrel gave no write answer."},
      {false, R"({"kind":"error","error":{"code":"busy"}})", "", K::Refused, "Not saved. Ondrel: busy"},
      {false, R"({"kind":"error","error":{"code":7}})", "", K::Refused, "Not saved. Ondrel: refused"},
      {false, R"({"kind":"error","error":["denied"]})", "", K::Refused, "Not saved. Ondrel: refused"},
      {false, R"({"kind":"error","error":{"message":null,"code":"E1"}})", "", K::Refused, "Not saved. Ondrel: refused"},
      // The root is part of the path: a relative answer names another file.
      {true, R"({"kind":"client.fs_write","path":"p/a.txt","bytes":3})", "", K::Unconfirmed,
       "Ondrel's answer names another file."},
      {true, R"({"kind":"client.fs_write","path":"/p/./a.txt","bytes":"3"})", "", K::Unconfirmed,
       "Ondrel reports no bytes written; 3 were sent."},
      {true, R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":-3})", "", K::Unconfirmed,
       "Ondrel reports no bytes written; 3 were sent."},
      {true, R"({"kind":"client.fs_write","path":"/p/a.txt","bytes":2.5})", "", K::Unconfirmed,
       "Ondrel reports no bytes written; 3 were sent."},
      {true, R"({"kind":"client.fs_write","bytes":3})", "", K::Unconfirmed, "Ondrel's answer names another file."},
  };
  for (const auto& c : cases) {
    auto o = read_fs_write_answer(c.ok, c.out, c.err, p, 3, false);
    EXPECT_EQ(o.kind, c.kind) << c.out;
    EXPECT_EQ(o.sentence, c.sentence) << c.out;
  }
}

TEST(SaveAnswer, SlowToolIsUnconfirmedAfterTheLimit) {
  Sandbox sb;
  // The script first reads its input to the end, so that the writer is not held up. With exec the
  // sleep replaces the shell, so stopping the process leaves no sleeping child behind.
  auto tool = sb.write("slow", "#!/bin/sh\ncat >/dev/null\nexec sleep 30\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto o = run_local_fs_write(tool.string(), sb.root.string(), (sb.root / "a").string(), "x",
                              std::chrono::milliseconds(300));
  EXPECT_EQ(o.kind, WriteOutcome::Kind::Unconfirmed);
  EXPECT_EQ(o.sentence, "Ondrel did not answer in time.");
  o = run_local_fs_write((sb.root / "none").string(), sb.root.string(), "a", "x");
  // A tool that did not start cannot have written the file, so this is a plain refusal, unlike the
  // slow tool above, which may have.
  EXPECT_EQ(o.kind, WriteOutcome::Kind::Refused);
  EXPECT_TRUE(o.sentence.starts_with("Not saved: Ondrel did not start (")) << o.sentence;
}

TEST_F(EditorFiles, TreeAndFolderListing) {
  git(root, {"init", "-q", "."});
  w.write("proj/.gitignore", "ignored.txt\n");
  w.write("proj/src/a.ts", "a");
  w.write("proj/gone.ts", "g");
  w.write("proj/ignored.txt", "i");
  git(root, {"add", "."});
  git(root, {"commit", "-qm", "x"});
  // The file is removed after the commit, so git still tracks it. It must be missing from the
  // list, while new.ts, not yet added, must be in it.
  fs::remove(w.path("proj/gone.ts"));
  w.write("proj/new.ts", "n");
  auto list = list_project_files(host_files, std::nullopt, root);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->to_json(),
            (Json{{"files", {".gitignore", "new.ts", "src/a.ts"}}, {"truncated", false}, {"source", "git"}}));

  auto plain = fs::canonical(w.mkdir("plain")).string();
  std::string deep = "plain";
  for (int i = 1; i <= 13; ++i) {
    deep += "/d" + std::to_string(i);
    w.write(deep + "/f.txt", "x");
  }
  for (const char* skipped : {"node_modules/m.js", ".venv/v.py", ".hidden/h", "build/b.o", "x/.DS_Store"})
    w.write(std::string("plain/") + skipped, "s");
  w.write("plain/.gitignore", "g");
  // A folder whose name is not UTF-8 is walked under its own bytes.
  w.write("plain/n\xff/a.txt", "n");
  // The link is not listed, although the file it points to is.
  fs::create_symlink(w.path("plain/.gitignore"), w.path("plain/link"));
  auto walked = list_project_files(host_files, std::nullopt, plain);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->source, "walk");
  EXPECT_FALSE(walked->truncated);
  EXPECT_EQ(walked->files.size(), 14u);  // .gitignore, d1 … d12 and n\xff/a.txt
  // The byte 0xFF is not valid UTF-8, so the listed name has U+FFFD in its place. That name could
  // not open the folder, so the walk itself has to keep the raw bytes.
  EXPECT_NE(std::find(walked->files.begin(), walked->files.end(), "n\uFFFD/a.txt"), walked->files.end());
  EXPECT_EQ(walked->files.front(), ".gitignore");
  EXPECT_EQ(std::count_if(walked->files.begin(), walked->files.end(),
                          [](const std::string& f) { return f.find("d13") != std::string::npos; }),
            0);

  auto dir = list_folder_entries(host_files, std::nullopt, root, "");
  ASSERT_TRUE(dir);
  EXPECT_EQ((*dir)["available"], true);
  EXPECT_EQ((*dir)["via"], "cli");
  // The folder src is the first entry, ahead of files such as .gitignore that come before it by
  // name.
  EXPECT_EQ((*dir)["entries"][0], (Json{{"name", "src"}, {"dir", true}}));
  EXPECT_EQ(list_folder_entries(host_files, std::nullopt, root, "../x").error().sentence,
            "This file is outside the project.");
  scenario({{"daemon_no_start", true}, {"code_tools", {{"unlisted", true}}}});
  // An answer without a listing is not shown as an empty folder: it is a value with available
  // false and a reason, and not an error.
  EXPECT_EQ(*list_folder_entries(host_files, std::nullopt, root, "src"),
            (Json{{"available", false}, {"why", "Ondrel answered without listing the folder."}}));
}

// A host's service lists at most 20,000 names of a folder: the walk says the
// list is cut, and still walks the other folders.
TEST(EditorTree, HostFolderPastTheListingCapIsTruncated) {
  TempHome h;
  h.write("src/p/other/x.txt", "x");
  fs::create_directories(h.path("src/p/big"));
  // Counting from 0 up to and including 20000 makes 20001 files, one more than the cap.
  for (int i = 0; i <= 20000; ++i) std::ofstream(h.path("src/p/big/f" + std::to_string(i)));
  LocalTransport t(h.home());
  auto list = list_project_files(t.files(), kHost, h.path("src/p"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->source, "walk");
  EXPECT_TRUE(list->truncated);
  EXPECT_EQ(list->files.size(), 20001u);  // 20,000 of big/ and other/x.txt
  // binary_search needs sorted input, so the files must come back in order for this to be
  // dependable.
  EXPECT_TRUE(std::binary_search(list->files.begin(), list->files.end(), "other/x.txt"));
  // Set to true first, so that false afterwards shows that the call wrote it.
  bool cut = true;
  ASSERT_TRUE(hostfs_list_dir(t.files(), kHost, h.path("src/p"), &cut));
  EXPECT_FALSE(cut);
  ASSERT_TRUE(hostfs_list_dir(t.files(), std::nullopt, h.path("src/p/big"), &cut));
  EXPECT_FALSE(cut);  // this computer lists a folder whole
}

// A git list cut at the service's output cap is no answer: the walk lists
// the folder instead.
TEST(EditorTree, GitOutputPastTheCapFallsBackToTheWalk) {
  TempHome h;
  h.write("src/p/a.txt", "a");
  // This git prints names separated by NULs, 33554500 bytes in all, which is 68 more than 32 MiB.
  // It ends with 0, so a failed exit cannot be the reason for falling back.
  h.write(".local/bin/git", "#!/bin/sh\nyes name | tr '\\n' '\\0' | head -c 33554500\nexit 0\n");
  fs::permissions(h.path(".local/bin/git"), fs::perms::owner_all);
  LocalTransport t(h.home());
  auto list = list_project_files(t.files(), kHost, h.path("src/p"));
  ASSERT_TRUE(list) << list.error();
  // The source is "walk" and no "name" entry is left, so nothing of the cut git list was kept.
  EXPECT_EQ(list->to_json(), (Json{{"files", {"a.txt"}}, {"truncated", false}, {"source", "walk"}}));
}

TEST_F(EditorFiles, StatOfOpenFiles) {
  w.write("proj/a.txt", "abc");
  w.mkdir("proj/dir");
  w.write("elsewhere.txt", "outside");
  fs::create_symlink(w.path("elsewhere.txt"), w.path("proj/out.txt"));
  std::vector<std::string> paths{"a.txt", "dir", "../escape", "missing", "out.txt"};
  // With the five paths above this makes 205. The answer stops at 200, and the first ones keep
  // their order.
  for (int i = 0; i < 200; ++i) paths.push_back("a.txt");
  auto st = stat_open_files(host_files, std::nullopt, root, paths);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 200u);
  EXPECT_EQ((*st)[0]["exists"], true);
  EXPECT_EQ((*st)[0]["size"], 3);
  // A folder is answered as not existing, because just regular files count as open files.
  EXPECT_EQ((*st)[1], (Json{{"path", "dir"}, {"exists", false}}));
  // A path that leaves the project gets the same answer as a missing one, so it does not spoil the
  // rest of the list.
  EXPECT_EQ((*st)[2], (Json{{"path", "../escape"}, {"exists", false}}));
  EXPECT_EQ((*st)[3], (Json{{"path", "missing"}, {"exists", false}}));
  // A link that leads outside is followed to its regular file.
  EXPECT_EQ((*st)[4]["exists"], true);
  // "outside" is 7 bytes: the size is that of the linked file and not of the link.
  EXPECT_EQ((*st)[4]["size"], 7);
  // The folder is checked even with no paths to look at, so a missing project does not pass as an
  // empty answer.
  EXPECT_EQ(stat_open_files(host_files, std::nullopt, root + "/nope", {}).error().sentence,
            "The project folder is missing.");
}

}  // namespace
}  // namespace ondrel::code

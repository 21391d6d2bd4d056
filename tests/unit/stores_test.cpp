// keys.json, workspace.json, attachments and the folder listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "features/desktop/attachments.hpp"
#include "features/hostfs/folder_listing.hpp"
#include "features/stores/keys_file.hpp"
#include "app/app_state.hpp"
#include "features/stores/workspace_store.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::read_text;
using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

}  // namespace

TEST(KeysFile, LoadLimitsAndDamagedFiles) {
  Sandbox s;
  auto path = s.root / "keys.json";
  // A missing file is not an error: it answers with its path and an empty text.
  auto none = keys_file_load_at(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"path":")" + path.string() + R"(","text":""})");

  fs::create_directory(path);
  EXPECT_EQ(keys_file_load_at(path), std::unexpected(std::string("It is not a file.")));
  fs::remove(path);

  // The JSON around the padding takes 20 bytes, 18 before and 2 after, so the file is exactly
  // 65536 bytes, the largest size accepted. One more blank is refused.
  std::string exact = R"({"keys":{},"pad":")" + std::string(65536 - 20, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 65536u);
  write_text(path, exact);
  EXPECT_EQ((*keys_file_load_at(path))["text"], exact);
  write_text(path, exact + " ");
  EXPECT_EQ(keys_file_load_at(path), std::unexpected(std::string("It is larger than 64 KB.")));

  // Text that is not JSON is kept aside before the empty answer.
  write_text(path, "{\"keys\": {");
  auto damaged = keys_file_load_at(path);
  ASSERT_TRUE(damaged);
  EXPECT_EQ((*damaged)["text"], "");
  // The file was moved aside, not copied, so the next save starts clean while the person's text
  // survives.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(s.read("keys.json.damaged"), "{\"keys\": {");

  write_text(path, "{\"keys\":{\"a\":\"\xff\"}}");
  // Invalid UTF-8 is an error and not an empty answer, but the file is moved away all the same.
  auto bad_utf8 = keys_file_load_at(path);
  EXPECT_FALSE(bad_utf8);
  EXPECT_TRUE(fs::exists(s.root / "keys.json.damaged"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(KeysFile, SaveChecksShapeAndWritesPrivately) {
  Sandbox s;
  // Neither new nor data exists yet; saving creates them.
  auto path = s.root / "new/data/keys.json";
  // Line breaks and indentation must come back unchanged, which shows that the text is stored as
  // given and not written anew from parsed JSON.
  const std::string good = "{\n  \"keys\": {\"palette\": \"Ctrl+K\"}\n}";
  ASSERT_TRUE(keys_file_save_at(path, good));
  EXPECT_EQ(read_text(path), good);
  struct stat st{};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A temporary file left by an interrupted save must not block the next one or remain after it.
  s.write("new/data/keys.json.tmp", "left over");
  const std::string second = R"({"keys":{}})";
  ASSERT_TRUE(keys_file_save_at(path, second));
  EXPECT_EQ(read_text(path), second);
  EXPECT_FALSE(fs::exists(s.root / "new/data/keys.json.tmp"));

  const std::string shape = "keys.json needs a \"keys\" object.";
  // Each is valid JSON without an object under keys, so the shape check refuses it and not the
  // parser.
  for (const char* bad : {"[]", R"({"other":{}})", R"({"keys":[]})"})
    EXPECT_EQ(keys_file_save_at(path, bad), std::unexpected(shape)) << bad;
  // Blanks alone are not JSON either, so the answer about size shows that the length is checked
  // before parsing.
  EXPECT_EQ(keys_file_save_at(path, std::string(65537, ' ')),
            std::unexpected(std::string("keys.json would be larger than 64 KB.")));
  auto not_json = keys_file_save_at(path, "{keys");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("line 1"), std::string::npos) << not_json.error();
  // None of the refused saves touched the file.
  EXPECT_EQ(read_text(path), second);
}

TEST(WorkspaceStore, SavesAsGivenAndProtectsDamagedFiles) {
  Sandbox s;
  auto path = s.root / "workspace.json";
  EXPECT_EQ(read_workspace_file(path), "");
  // Text that is not JSON is refused before anything reaches the disk, the temporary file
  // included.
  EXPECT_FALSE(write_workspace_file(path, "{nope"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(s.root / "workspace.json.tmp"));
  // Unlike keys.json, this file may hold JSON of any shape, and its spacing is kept.
  for (const char* doc : {"[1, 2]", "7", "{\"sessions\": [ ]}"}) {
    ASSERT_TRUE(write_workspace_file(path, doc));
    EXPECT_EQ(read_workspace_file(path), doc);
  }
  s.write("workspace.json.tmp", "stale");
  ASSERT_TRUE(write_workspace_file(path, "{}"));
  EXPECT_EQ(read_workspace_file(path), "{}");

  write_text(path, "{\"sessions\": [\xff]}");
  EXPECT_EQ(read_workspace_file(path), "");
  EXPECT_TRUE(fs::exists(s.root / "workspace.json.damaged"));
  write_text(path, "{\"sessions\": [");
  EXPECT_EQ(read_workspace_file(path), "");
  // The second damaged file replaces the first: only the latest is kept aside.
  EXPECT_EQ(s.read("workspace.json.damaged"), "{\"sessions\": [");
}

TEST(Attachments, StoresDecodedFilesUpToTheLimit) {
  Sandbox s;
  auto state = AppState::create(s.root, "h", "a", 1);
  auto saved = save_attachment_body(state, "shot.png", "iVBORw0KGgo=");
  ASSERT_TRUE(saved) << saved.error();
  // Twelve base64 characters with one padding sign decode to 8 bytes; the size counts decoded
  // bytes.
  EXPECT_EQ(saved->size, 8u);
  EXPECT_TRUE(saved->image);
  EXPECT_EQ(fs::file_size(saved->path), 8u);
  EXPECT_EQ(fs::path(saved->path).parent_path(), s.root / "attachments");
  EXPECT_TRUE(saved->name.ends_with("-shot.png"));
  auto j = saved->to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "source", "name", "size", "image", "dir", "preview"}));

  EXPECT_EQ(save_attachment_body(state, "x.txt", "not base64!"),
            std::unexpected(std::string("x.txt: the pasted data could not be read.")));

  // Four characters A decode to three zero bytes. The division rounds n down to a multiple of 3
  // and so loses at most 2 bytes; this is why the case over the limit adds 3, which leaves it at
  // least one byte too large.
  auto b64 = [](size_t n) {
    std::string out(n / 3 * 4, 'A');
    return out;
  };
  ASSERT_TRUE(save_attachment_body(state, "big.bin", b64(kAttachmentMax)));
  EXPECT_EQ(save_attachment_body(state, "huge.bin", b64(kAttachmentMax + 3)),
            std::unexpected(std::string("huge.bin is 20.0 MB: files up to 20.0 MB can be attached.")));
  size_t stored = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(s.root / "attachments")) ++stored;
  // Only shot.png and big.bin were stored; the refused ones left nothing behind.
  EXPECT_EQ(stored, 2u);

  auto no_dir = AppState::create("", "h", "a", 1);
  EXPECT_EQ(save_attachment_body(no_dir, "a", "YQ=="), std::unexpected(std::string("no app data dir")));

  // Leading dots are dropped, then each character that is not allowed becomes one dash, so the
  // blank and the bracket give two in a row.
  EXPECT_EQ(attachment_file_name("..my report (final).pdf"), "my-report--final-.pdf");
  EXPECT_EQ(attachment_file_name("..."), "file");
  // Each accented letter is two bytes in UTF-8 but gives a single dash, so characters are replaced
  // and not bytes.
  EXPECT_EQ(attachment_file_name("\u00e9t\u00e9.txt"), "-t-.txt");
  EXPECT_EQ(attachment_file_name(std::string(100, 'a')).size(), 80u);
}

TEST(FolderListing, LocalFoldersOnly) {
  Sandbox s;
  for (const char* d : {"b", "A", "a", ".cache", "Tool.app", "notes/.git", "target"}) fs::create_directories(s.root / d);
  s.write("file.txt", "x");
  // A link to a folder is listed like a folder; a link to a file and a broken link are left out.
  fs::create_directory_symlink(s.root / "target", s.root / "link");
  fs::create_symlink(s.root / "file.txt", s.root / "filelink");
  fs::create_symlink(s.root / "gone", s.root / "broken");
  // The path comes back resolved, without the b/.. part.
  auto listing = list_local_folder((s.root / "b/..").string());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, s.root.string());
  EXPECT_EQ(listing->parent, s.root.parent_path().string());
  EXPECT_FALSE(listing->git);
  std::vector<std::string> names;
  for (auto& e : listing->dirs) names.push_back(e.name);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"b", "link", "notes", "target"}));
  // The order ignores case, so A and a tie and either may come first.
  EXPECT_TRUE((names[0] == "A" && names[1] == "a") || (names[0] == "a" && names[1] == "A"));
  // Index 4 is notes, the one folder here with a .git inside.
  EXPECT_TRUE(listing->dirs[4].git);

  auto root = list_local_folder("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent, std::nullopt);
  EXPECT_EQ(list_local_folder((s.root / "file.txt").string()), std::unexpected(std::string("not a folder")));
  EXPECT_EQ(list_local_folder((s.root / "missing").string()),
            std::unexpected(std::string("No such file or directory")));

  Sandbox many;
  // Counting from 1000 keeps each number at four digits, so order by name equals order by number,
  // and the 500 that stay end at d1499.
  for (int i = 0; i < 600; ++i) fs::create_directory(many.root / ("d" + std::to_string(1000 + i)));
  auto cut = list_local_folder(many.root.string());
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->dirs.size(), 500u);
  EXPECT_EQ(cut->dirs.front().name, "d1000");
  EXPECT_EQ(cut->dirs.back().name, "d1499");

  // The same filter for a list that is already read: hidden names, plain files and .app bundles
  // drop out.
  EXPECT_EQ(keep_browsable_folders({{"src", true}, {".git", true}, {"a.txt", false}, {"X.app", true}}),
            (std::vector<std::string>{"src"}));
  // The slash at the end of the base is not doubled, and the paths keep the order of the names.
  EXPECT_EQ(git_marker_paths("/h/", {"a", "b"}), (std::vector<std::string>{"/h/a/.git", "/h/b/.git"}));
}

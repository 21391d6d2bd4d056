/*
 * Exercises loading and saving of the shortcut file in a sandbox, on real files. Loading is
 * lenient about the content, so that broken JSON reaches the page as text, but strict about size,
 * file type and text encoding. Saving is the strict side: the text must parse and hold a "keys"
 * object before the old file is replaced. The last test sends two stores through the same
 * unwritable folders and expects the same system error from each.
 */
#include "features/stores/keys_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "features/stores/workspace_store.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(KeysFile, LoadLimitsFaultsAndLinks) {
  Sandbox s;
  auto path = s.root / "keys.json";
  auto none = keys_file_load_at(path);
  ASSERT_TRUE(none);
  // A missing file is no failure: the page gets the path with an empty text.
  EXPECT_EQ(record_text(*none), R"({"path":")" + path.string() + R"(","text":""})");

  fs::create_directory(path);
  EXPECT_EQ(keys_file_load_at(path), std::unexpected(Failure("It is not a file.")));
  fs::remove(path);

  // The fixed characters around the padding count 20, 18 before and 2 after, so the file is
  // exactly 65536 bytes, the largest that loads. One more space is refused.
  std::string exact = R"({"keys":{},"pad":")" + std::string(65536 - 20, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 65536u);
  write_text(path, exact);
  EXPECT_EQ(keys_file_load_at(path)->text, exact);
  write_text(path, exact + " ");
  EXPECT_EQ(keys_file_load_at(path), std::unexpected(Failure("It is larger than 64 KB.")));
  EXPECT_TRUE(fs::exists(path));

  // The page words what is wrong with the text; the file stays for the
  // person to fix.
  write_text(path, "{\"keys\": {");
  EXPECT_EQ(keys_file_load_at(path)->text, "{\"keys\": {");
  // The byte 0xff cannot occur in UTF-8, so there is no text to hand over and loading fails. The
  // file is neither removed nor renamed.
  write_text(path, "{\"keys\":{\"a\":\"\xff\"}}");
  EXPECT_FALSE(keys_file_load_at(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".damaged"));

  // A link named keys.json (a dotfiles checkout, say) is followed.
  fs::remove(path);
  auto kept = s.root / "dotfiles-keys.json";
  write_text(kept, R"({"keys":{"palette":"mod+p"}})");
  fs::create_symlink(kept, path);
  EXPECT_EQ(keys_file_load_at(path)->text, R"({"keys":{"palette":"mod+p"}})");
}

TEST(KeysFile, SaveChecksShapeAndWritesPrivately) {
  Sandbox s;
  // Neither folder exists yet, so saving has to create both.
  auto path = s.root / "new/data/keys.json";
  const std::string good = "{\n  \"keys\": {\"palette\": \"Ctrl+K\"}\n}";
  ASSERT_TRUE(keys_file_save_at(path, good));
  EXPECT_EQ(read_text(path), good);
  struct stat st{};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A temporary file left by an interrupted save must not block the next one, and none may remain
  // afterwards.
  s.write("new/data/keys.json.tmp", "left over");
  const std::string second = R"({"keys":{}})";
  ASSERT_TRUE(keys_file_save_at(path, second));
  EXPECT_EQ(read_text(path), second);
  EXPECT_FALSE(fs::exists(s.root / "new/data/keys.json.tmp"));

  const std::string shape = "keys.json needs a \"keys\" object.";
  // The "keys" object must be at the top level, so the nested one does not count. With the name
  // given twice the later value decides, and here that is a number.
  for (const char* bad :
       {"[]", "5", R"({"other":{}})", R"({"keys":[]})", R"({"a":{"keys":{}}})", R"({"keys":{},"keys":1})"})
    EXPECT_EQ(keys_file_save_at(path, bad), std::unexpected(Failure(shape))) << bad;
  // These spaces are not JSON either, so the sentence about size shows that the length is checked
  // before the text is parsed.
  EXPECT_EQ(keys_file_save_at(path, std::string(65537, ' ')),
            std::unexpected(Failure("keys.json would be larger than 64 KB.")));
  // Nesting deeper than other readers take is still JSON, and is saved.
  const std::string deep = R"({"keys":{},"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  ASSERT_TRUE(keys_file_save_at(path, deep));
  EXPECT_EQ(read_text(path), deep);
  ASSERT_TRUE(keys_file_save_at(path, second));
  // The person gets the place of the mistake, and the file keeps the last good text.
  auto not_json = keys_file_save_at(path, "{keys");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().sentence.find("line 1"), std::string::npos) << not_json.error();
  EXPECT_EQ(read_text(path), second);
}

// A store that cannot be written keeps the system's sentence, with its code.
TEST(KeysFile, StoresThatCannotBeWrittenCarryTheSystemsCode) {
  Sandbox s;
  using Save = std::function<std::expected<void, Failure>(const fs::path&)>;
  const std::pair<const char*, Save> stores[] = {
      {"keys.json", [](const fs::path& p) { return keys_file_save_at(p, R"({"keys":{}})"); }},
      {"workspace.json", [](const fs::path& p) { return write_workspace_file(p, "{}"); }},
  };
  struct Case {
    fs::path folder;
    Failure failure;
  };
  std::vector<Case> cases = {{folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  // This folder is optional: where none can be set up, the missing folder is the one case left.
  if (auto shut = folder_not_writable(s)) cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& [name, save] : stores)
    for (const auto& c : cases) {
      // The folder is not created for the caller here, and the failure must match in both code and
      // sentence.
      auto saved = save(c.folder / name);
      ASSERT_FALSE(saved) << name << " in " << c.folder;
      EXPECT_EQ(saved.error(), c.failure) << name << " in " << c.folder;
    }
}

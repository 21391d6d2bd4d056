/*
 * Tests the two stores in the data folder: secret-grants.json, which maps a project and a secret
 * name to a 1Password reference or a keyring item, and secret-items.json, which lists a project's
 * kept names under a hash of the project. Reads drop whatever fails its checks, and a file that
 * cannot be used reads as empty. Changes read the store, alter it and put a whole new file of mode
 * 0600 at the name, also when several threads write at once.
 */
#include "features/secret_request/grants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace secret_request;

TEST(SecretGrants, NamesHashesAndReferences) {
  // The last name has 64 characters, the longest length accepted; its partner in the refused list
  // has 65.
  for (std::string ok : std::vector<std::string>{"GITHUB_TOKEN", "_x", "a",
                                                 "A234567890123456789012345678901234567890123456789012345678901234"})
    EXPECT_TRUE(is_secret_name(ok)) << ok;
  // The literal with the two-byte letter is split because a hex escape takes in every hex digit
  // after it: joined up, BC would become part of the escape.
  for (std::string bad : std::vector<std::string>{"", "1ABC", "A-B", "A B",
                                                  "\xC3\x84"
                                                  "BC",
                                                  "A2345678901234567890123456789012345678901234567890123456789012345"})
    EXPECT_FALSE(is_secret_name(bad)) << bad;

  // The first 6 bytes of SHA-256("abc"), in hex.
  EXPECT_EQ(project_hash("abc"), "ba7816bf8f01");
  // The entry name carries the project's hash, so the same secret name in two projects gives two
  // keyring items.
  EXPECT_EQ(keyring_entry_name("abc", "GH_TOKEN"), "secret:ba7816bf8f01:GH_TOKEN");

  EXPECT_EQ(check_op_reference("  op://vault/item/field \n"), "op://vault/item/field");
  EXPECT_EQ(check_op_reference("op://v/i/section/field"), "op://v/i/section/field");
  for (std::string bad : std::vector<std::string>{"op://vault/item", "op://vault//field", "op://vault/item/",
                                                  "op:///item/field", "op://vault/it\tem/field",
                                                  "http://vault/item/field", "op://v/i/" + std::string(504, 'f')})
    EXPECT_EQ(check_op_reference(bad), std::unexpected(std::string(kBadOpReference))) << bad;
  EXPECT_TRUE(check_op_reference("op://v/i/" + std::string(503, 'f')));
}

TEST(SecretGrants, KeptItemsAreCleanSortedAndNeverNameTheProject) {
  Sandbox box;
  const std::string project = "/src/app";
  // The list is out of order and holds a duplicate, a number and a malformed name; the read sorts
  // it and drops those three.
  box.write("secret-items.json", R"({")" + project_hash(project) + R"(": ["B_KEY", "A_KEY", "A_KEY", 7, "bad-name"]})");
  EXPECT_EQ(kept_items(box.root, project), (std::vector<std::string>{"A_KEY", "B_KEY"}));
  EXPECT_TRUE(kept_items(box.root, "").empty());

  // A_KEY is already kept, so adding it again succeeds and must not list it twice.
  ASSERT_TRUE(add_kept_item(box.root, project, "A_KEY"));
  ASSERT_TRUE(add_kept_item(box.root, project, "C_KEY"));
  const std::string text = box.read("secret-items.json");
  // The write stores the list as it was read, so the number and the bad name are gone from the
  // file as well.
  EXPECT_EQ(text, "{\n  \"" + project_hash(project) + "\": [\n    \"A_KEY\",\n    \"B_KEY\",\n    \"C_KEY\"\n  ]\n}");
  EXPECT_EQ(text.find(project), std::string::npos);
  EXPECT_EQ(mode_of(box.path("secret-items.json")), 0600u);
}

TEST(SecretGrants, RecordReadAndForget) {
  Sandbox box;
  const std::string p = "/src/app";
  // A keyring item of the same project under another name is kept by that
  // name; an item of another project and a pasted value are not kept.
  ASSERT_TRUE(record_grant(box.root, p, "GITHUB_TOKEN", KeyringItem{keyring_entry_name(p, "GH_TOKEN")}));
  ASSERT_TRUE(record_grant(box.root, p, "NPM_TOKEN", OpReference{"op://v/i/f"}));
  EXPECT_EQ(record_grant(box.root, p, "X", KeyringItem{keyring_entry_name("/other", "X")}),
            std::unexpected(Failure(kNotKept)));
  EXPECT_EQ(record_grant(box.root, p, "X", PastedValue{"abcd"}), std::unexpected(Failure(kNotKept)));
  auto stored = json::parse(box.read("secret-grants.json"));
  ASSERT_TRUE(stored);
  // Only the part after the hash is stored: "secret:<hash>:GH_TOKEN" becomes "GH_TOKEN".
  // read_grant builds the full entry name again from the project it is asked for.
  EXPECT_EQ((*stored)[p]["GITHUB_TOKEN"], (Json{{"source", "keychain"}, {"item", "GH_TOKEN"}}));

  EXPECT_EQ(read_grant(box.root, p, "GITHUB_TOKEN"), SecretSource(KeyringItem{keyring_entry_name(p, "GH_TOKEN")}));
  EXPECT_EQ(read_grant(box.root, p, "NPM_TOKEN"), SecretSource(OpReference{"op://v/i/f"}));
  EXPECT_FALSE(read_grant(box.root, "", "NPM_TOKEN"));
  EXPECT_FALSE(read_grant(box.root, p, "OTHER"));

  // Records that fail their checks read as nothing.
  box.write("secret-grants.json", R"({"/p": {"A": {"source": "keychain", "item": ""},
    "B": {"source": "keychain", "item": "bad name"}, "C": {"source": "op", "reference": "op://v/i"},
    "D": {"source": "op", "reference": "  op://v/i/f  "}, "E": {"source": "paste", "value": "x"}}})");
  // A has an empty item, B a malformed one, C a reference of two parts and E a source that is not
  // read back. D only has outer spaces, which are trimmed.
  for (const char* n : {"A", "B", "C", "E"}) EXPECT_FALSE(read_grant(box.root, "/p", n)) << n;
  EXPECT_EQ(read_grant(box.root, "/p", "D"), SecretSource(OpReference{"op://v/i/f"}));

  // Forgetting: the last name takes its project along; a project without
  // grants changes nothing; a bad name is refused before any read.
  box.write("secret-grants.json", R"({"/p": {"A": {"source": "op", "reference": "op://v/i/f"}}, "/q": {}})");
  // The project is trimmed before the lookup, so " /p " finds "/p". The secret name is not: "A "
  // is refused further down.
  ASSERT_TRUE(forget_grant(box.root, " /p ", "A"));
  // "/q" was empty before and stays, so only the project that was changed is tidied away.
  EXPECT_EQ(*json::parse(box.read("secret-grants.json")), (Json{{"/q", Json::object()}}));
  // Equal text would not show a rewrite, so the modification time is compared to prove that the
  // file was not written again.
  const auto before = std::filesystem::last_write_time(box.path("secret-grants.json"));
  EXPECT_TRUE(forget_grant(box.root, "/none", "A"));
  EXPECT_EQ(std::filesystem::last_write_time(box.path("secret-grants.json")), before);
  EXPECT_EQ(forget_grant(box.root, "/p", "A "), std::unexpected(Failure(kNotSecretName)));
}

// A file that cannot be taken counts as empty, is never set aside and stays
// as it is until a write replaces it; a forget finds nothing to change.
TEST(SecretGrants, FilesThatCannotBeTakenCountAsEmptyUntilTheNextWrite) {
  namespace fs = std::filesystem;
  const std::string grant_of_p = R"({"/p": {"A": {"source": "op", "reference": "op://v/i/f"}}})";
  // Each case plants one entry at the store's name and states what grant A reads as while it is
  // there. Some entries are merely unusual, a link or a large file, and still give their grant.
  struct Case {
    const char* what;
    std::string_view file;
    std::function<void(const Sandbox&, const fs::path&)> plant;
    std::optional<SecretSource> read;  // what the file reads as for /p and A
  };
  const std::vector<Case> cases = {
      {"an array", kGrantsFile, [](const Sandbox&, const fs::path& at) { write_text(at, "[1, 2]"); }, std::nullopt},
      {"not JSON", kGrantsFile, [](const Sandbox&, const fs::path& at) { write_text(at, "{not json"); }, std::nullopt},
      {"not UTF-8", kGrantsFile, [](const Sandbox&, const fs::path& at) { write_text(at, "{\"\xFF\": 1}"); },
       std::nullopt},
      {"not JSON", kItemsFile, [](const Sandbox&, const fs::path& at) { write_text(at, "{not json"); }, std::nullopt},
      {"unreadable", kGrantsFile, [](const Sandbox&, const fs::path& at) { fs::create_symlink(file_unreadable(), at); },
       std::nullopt},
      {"a link to a grants file", kGrantsFile,
       [&](const Sandbox& box, const fs::path& at) { fs::create_symlink(box.write("elsewhere.json", grant_of_p), at); },
       OpReference{"op://v/i/f"}},
      {"17 MiB", kGrantsFile,
       [&](const Sandbox&, const fs::path& at) {
         // Dropping the first character of the grant text removes its opening brace, so the
         // padding and the grant form one valid object. The padding alone is 17 MiB, which shows
         // that a file of this size is still read in full.
         write_text(at, R"({"pad": ")" + std::string(size_t{17} << 20, 'x') + "\", " + grant_of_p.substr(1));
       },
       OpReference{"op://v/i/f"}},
  };
  auto names_in = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before two listings are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  auto same_entry = [](const fs::path& at) {
    // For a link the target's path is compared, not its text. This notices a link that was
    // replaced by a file, and works where the target cannot be read.
    return fs::is_symlink(at) ? fs::read_symlink(at).string() : read_text(at);
  };
  for (const auto& c : cases) {
    // A new sandbox for each case keeps one planted entry from reaching the next.
    Sandbox box;
    const fs::path at = box.path(c.file);
    c.plant(box, at);
    const auto planted = names_in(box.root);
    const std::string before = same_entry(at);

    // Reads and a forget leave the entry as it is, with nothing beside it.
    EXPECT_EQ(read_grant(box.root, "/p", "A"), c.read) << c.what;
    EXPECT_TRUE(kept_items(box.root, "/p").empty()) << c.what;
    // Where the grant can be read, a forget would really remove it and change the entry, so it is
    // tried only on files that read as empty.
    if (c.file == kGrantsFile && !c.read) {
      EXPECT_TRUE(forget_grant(box.root, "/p", "A")) << c.what;
    }
    EXPECT_EQ(same_entry(at), before) << c.what;
    EXPECT_EQ(names_in(box.root), planted) << c.what;

    // The next write puts a file of its own at the name.
    const auto written = c.file == kGrantsFile ? record_grant(box.root, "/p", "B", OpReference{"op://v/i/g"})
                                               : add_kept_item(box.root, "/p", "B");
    ASSERT_TRUE(written) << c.what << ": " << written.error().sentence;
    // The link itself is replaced by a regular file; the write does not go through it to the
    // target.
    EXPECT_FALSE(fs::is_symlink(at)) << c.what;
    EXPECT_EQ(mode_of(at), 0600u) << c.what;
    // The same listing as before the write means that no temporary file is left beside the store.
    EXPECT_EQ(names_in(box.root), planted) << c.what;
    // The items case writes to the other store, so there no grant B may appear.
    EXPECT_EQ(read_grant(box.root, "/p", "B").has_value(), c.file == kGrantsFile) << c.what;
    // What could be read before the write is carried over into the new file, so A still gives the
    // same result.
    EXPECT_EQ(read_grant(box.root, "/p", "A"), c.read) << c.what;
  }

  // A folder at the name reads as empty and forgetting finds nothing; a
  // change cannot put its file there and leaves the folder.
  Sandbox box;
  box.mkdir("secret-grants.json");
  EXPECT_FALSE(read_grant(box.root, "/p", "A"));
  EXPECT_TRUE(forget_grant(box.root, "/p", "A"));
  EXPECT_FALSE(record_grant(box.root, "/p", "A", OpReference{"op://v/i/f"}));
  EXPECT_TRUE(fs::is_directory(box.path("secret-grants.json")));
}

// The files are 0600 whatever the umask the application was started with.
TEST(SecretGrants, WrittenFilesAreExactly0600) {
  Sandbox box;
  // This mask takes away the owner's write bit: a file created with 0600 would end up as 0400. The
  // mode therefore has to be set explicitly after creation. The sandbox is made before the mask
  // changes, so its folder is not affected.
  const mode_t old = ::umask(0277);
  // The results are kept and asserted later, because a failed ASSERT returns at once and would
  // leave the mask set for the tests that follow.
  const bool recorded = bool(record_grant(box.root, "/p", "A", OpReference{"op://v/i/f"}));
  const bool added = bool(add_kept_item(box.root, "/p", "A"));
  ::umask(old);
  ASSERT_TRUE(recorded && added);
  EXPECT_EQ(mode_of(box.path("secret-grants.json")), 0600u);
  EXPECT_EQ(mode_of(box.path("secret-items.json")), 0600u);
}

TEST(SecretGrants, ConcurrentChangesAreAllKept) {
  Sandbox box;
  std::vector<std::thread> threads;
  // Eight threads with five names each give 40 distinct names. Every change rewrites the whole
  // file, so two that overlapped without a lock could lose a name, and the counts below would fall
  // short of 40.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        const std::string name = "N" + std::to_string(i) + "_" + std::to_string(j);
        EXPECT_TRUE(add_kept_item(box.root, "/p", name));
        EXPECT_TRUE(record_grant(box.root, "/p", name, OpReference{"op://v/i/f"}));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept_items(box.root, "/p").size(), 40u);
  EXPECT_EQ((*json::parse(box.read("secret-grants.json")))["/p"].size(), 40u);
}

// A store the system will not let be written keeps the system's sentence,
// with its code, for each change.
TEST(SecretGrants, ChangesTheSystemRefusesCarryItsCode) {
  Sandbox box;
  struct Case {
    std::filesystem::path data;
    Failure failure;
  };
  // Both the code and the sentence are compared, so a general message in place of the system's
  // would fail here.
  std::vector<Case> cases = {{folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  // The second case is added only if the helper returns a folder that cannot be written to.
  if (auto shut = folder_not_writable(box))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& c : cases) {
    EXPECT_EQ(add_kept_item(c.data, "/p", "A").error(), c.failure) << c.data;
    EXPECT_EQ(record_grant(c.data, "/p", "A", OpReference{"op://v/i/f"}).error(), c.failure) << c.data;
  }
}

}  // namespace
}  // namespace ondrel::testing

#include "features/secret_request/grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace secret_request;

TEST(SecretGrants, NamesHashesAndReferences) {
  for (std::string ok : std::vector<std::string>{"GITHUB_TOKEN", "_x", "a",
                                                 "A234567890123456789012345678901234567890123456789012345678901234"})
    EXPECT_TRUE(is_secret_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "1ABC", "A-B", "A B",
                                                  "\xC3\x84"
                                                  "BC",
                                                  "A2345678901234567890123456789012345678901234567890123456789012345"})
    EXPECT_FALSE(is_secret_name(bad)) << bad;

  // The first 6 bytes of SHA-256("abc"), in hex.
  EXPECT_EQ(project_hash("abc"), "ba7816bf8f01");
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
  box.write("secret-items.json", R"({")" + project_hash(project) + R"(": ["B_KEY", "A_KEY", "A_KEY", 7, "bad-name"]})");
  EXPECT_EQ(kept_items(box.root, project), (std::vector<std::string>{"A_KEY", "B_KEY"}));
  EXPECT_TRUE(kept_items(box.root, "").empty());

  ASSERT_TRUE(add_kept_item(box.root, project, "A_KEY"));
  ASSERT_TRUE(add_kept_item(box.root, project, "C_KEY"));
  const std::string text = box.read("secret-items.json");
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
  EXPECT_EQ((*stored)[p]["GITHUB_TOKEN"], (Json{{"source", "keychain"}, {"item", "GH_TOKEN"}}));

  EXPECT_EQ(read_grant(box.root, p, "GITHUB_TOKEN"), SecretSource(KeyringItem{keyring_entry_name(p, "GH_TOKEN")}));
  EXPECT_EQ(read_grant(box.root, p, "NPM_TOKEN"), SecretSource(OpReference{"op://v/i/f"}));
  EXPECT_FALSE(read_grant(box.root, "", "NPM_TOKEN"));
  EXPECT_FALSE(read_grant(box.root, p, "OTHER"));

  // Records that fail their checks read as nothing.
  box.write("secret-grants.json", R"({"/p": {"A": {"source": "keychain", "item": ""},
    "B": {"source": "keychain", "item": "bad name"}, "C": {"source": "op", "reference": "op://v/i"},
    "D": {"source": "op", "reference": "  op://v/i/f  "}, "E": {"source": "paste", "value": "x"}}})");
  for (const char* n : {"A", "B", "C", "E"}) EXPECT_FALSE(read_grant(box.root, "/p", n)) << n;
  EXPECT_EQ(read_grant(box.root, "/p", "D"), SecretSource(OpReference{"op://v/i/f"}));

  // Forgetting: the last name takes its project along; a project without
  // grants changes nothing; a bad name is refused before any read.
  box.write("secret-grants.json", R"({"/p": {"A": {"source": "op", "reference": "op://v/i/f"}}, "/q": {}})");
  ASSERT_TRUE(forget_grant(box.root, " /p ", "A"));
  EXPECT_EQ(*json::parse(box.read("secret-grants.json")), (Json{{"/q", Json::object()}}));
  const auto before = std::filesystem::last_write_time(box.path("secret-grants.json"));
  EXPECT_TRUE(forget_grant(box.root, "/none", "A"));
  EXPECT_EQ(std::filesystem::last_write_time(box.path("secret-grants.json")), before);
  EXPECT_EQ(forget_grant(box.root, "/p", "A "), std::unexpected(Failure(kNotSecretName)));
}

TEST(SecretGrants, DamagedFilesAreSetAsideAndUnreadableOnesAreNotReplaced) {
  Sandbox box;
  // An array at the top level is no store: it is set aside, and the next
  // record starts a fresh object.
  box.write("secret-grants.json", "[1, 2]");
  ASSERT_TRUE(record_grant(box.root, "/p", "A", OpReference{"op://v/i/f"}));
  EXPECT_TRUE(json::parse(box.read("secret-grants.json"))->is_object());
  EXPECT_EQ(box.read("secret-grants.json.damaged"), "[1, 2]");

  box.write("secret-items.json", "{not json");
  EXPECT_TRUE(kept_items(box.root, "/p").empty());
  ASSERT_TRUE(add_kept_item(box.root, "/p", "A"));
  EXPECT_EQ(box.read("secret-items.json.damaged"), "{not json");

  // A folder where the file should be cannot be read: the change fails and
  // leaves it.
  std::filesystem::remove(box.path("secret-items.json"));
  box.mkdir("secret-items.json");
  EXPECT_FALSE(add_kept_item(box.root, "/p", "B"));
  EXPECT_TRUE(std::filesystem::is_directory(box.path("secret-items.json")));
}

TEST(SecretGrants, ConcurrentChangesAreAllKept) {
  Sandbox box;
  std::vector<std::thread> threads;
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
  std::vector<Case> cases = {{folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  if (auto shut = folder_not_writable(box))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& c : cases) {
    EXPECT_EQ(add_kept_item(c.data, "/p", "A").error(), c.failure) << c.data;
    EXPECT_EQ(record_grant(c.data, "/p", "A", OpReference{"op://v/i/f"}).error(), c.failure) << c.data;
  }
}

}  // namespace
}  // namespace ondrel::testing

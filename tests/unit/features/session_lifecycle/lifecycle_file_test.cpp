// The sessions lifecycle file: its shape check, private whole-file saves,
// and damaged files set aside at load.
#include "features/session_lifecycle/lifecycle_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/sandbox.hpp"

namespace ondrel::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Drives the lifecycle file through its check, save and load, and looks at what is left on disk.
// Saving runs the text through the same rules as check_lifecycle_text and writes nothing when they
// fail. Loading gives the text back byte for byte, or an empty text with the path of the set-aside
// copy when the file is damaged. A missing or zero-length file gives an empty text and no damage.
// This constant is the smallest document the tests save as a good one.
constexpr const char* kGood = R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})";

TEST(LifecycleFile, TheCheckNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The version is judged before the members, so a bare array fails on it, and 1.0 does not pass
  // for 1. Where both snoozed and back have the wrong type, snoozed is the one named. The last
  // text is one byte over the limit.
  std::vector<Case> cases = {
      {R"({"v":2,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})", "Unknown session lifecycle version."},
      {R"({"v":1.0,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})", "Unknown session lifecycle version."},
      {R"([1])", "Unknown session lifecycle version."},
      {R"({"v":1,"done":{},"snoozed":{},"back":{},"rules":{},"active":{}})",
       "The session lifecycle file has no done list."},
      {R"({"v":1,"done":[],"snoozed":{},"rules":{},"active":{}})", "The session lifecycle file has no back."},
      {R"({"v":1,"done":[],"snoozed":[],"back":[],"rules":{},"active":{}})",
       "The session lifecycle file has no snoozed."},
      {std::string(kLifecycleMaxBytes + 1, ' '), "The session lifecycle file is too large."},
  };
  for (const auto& c : cases) EXPECT_EQ(check_lifecycle_text(c.text).error(), c.error) << c.text.substr(0, 80);
  // Only the presence of a message is checked, since the parser words this one.
  EXPECT_FALSE(check_lifecycle_text("{not json").error().empty());
  // An extra member such as ran is accepted.
  EXPECT_TRUE(check_lifecycle_text(R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{},"active":{},"ran":5})"));
}

TEST(LifecycleFile, SavesPrivatelyAndLoadsTheTextAsItWas) {
  Sandbox box;
  const fs::path file = box.root / kLifecycleFileName;
  EXPECT_EQ(lifecycle_file_json(lifecycle_load(box.root)).dump(), R"({"json":"","damaged":null})");

  // The uneven spacing and line breaks would be lost if the save parsed the text and wrote it out
  // anew.
  std::string text = std::string("{\n  \"v\": 1, \"done\": [], \"snoozed\": {}, \"back\": {},\n") +
                     R"( "rules": {}, "active": {"s1": 17}})";
  // 0600 whatever the umask would leave of it.
  const mode_t umask_was = ::umask(0377);
  // Under this umask a file created with 0600 would end up as 0400. The result is kept in a
  // variable so that the umask is put back before an assertion can leave the test.
  const bool saved = static_cast<bool>(lifecycle_save(box.root, text));
  ::umask(umask_was);
  ASSERT_TRUE(saved);
  EXPECT_EQ(testing::mode_of(file), 0600);
  EXPECT_FALSE(fs::exists(box.root / "sessions-lifecycle.json.tmp"));
  EXPECT_EQ(lifecycle_load(box.root).json, text);

  // A refused save leaves the file as it was.
  EXPECT_FALSE(lifecycle_save(box.root, "{nope"));
  EXPECT_FALSE(lifecycle_save(box.root, std::string(kLifecycleMaxBytes + 1, ' ')));
  EXPECT_EQ(testing::read_text(file), text);

  // An empty file is no document and no damage.
  testing::write_text(file, "");
  auto empty = lifecycle_load(box.root);
  EXPECT_EQ(empty.json, "");
  EXPECT_FALSE(empty.damaged);
  EXPECT_TRUE(fs::exists(file));
}

TEST(LifecycleFile, ADamagedFileIsSetAsideAndNeverOverwritten) {
  // Blank text counts as damage, unlike a file of no bytes. The others are a wrong version, a text
  // one byte too long and JSON cut short.
  for (const std::string& bad :
       {std::string("  \n "), std::string(R"({"v":2,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})"),
        std::string(kLifecycleMaxBytes + 1, 'x'), std::string("{\"v\":1,")}) {
    Sandbox box;
    const fs::path file = box.root / kLifecycleFileName;
    testing::write_text(file, bad);
    auto loaded = lifecycle_load(box.root);
    EXPECT_EQ(loaded.json, "");
    ASSERT_TRUE(loaded.damaged) << bad.substr(0, 40);
    EXPECT_EQ(*loaded.damaged, (box.root / "sessions-lifecycle.json.damaged").string());
    EXPECT_EQ(testing::read_text(*loaded.damaged), bad);
    EXPECT_FALSE(fs::exists(file));
    // With the bad file moved away, a save can create a new one and the copy keeps its bytes.
    ASSERT_TRUE(lifecycle_save(box.root, kGood));
    EXPECT_EQ(testing::read_text(*loaded.damaged), bad);
    // A later damaged file replaces it.
    testing::write_text(file, "{\"v\":");
    // The second damage gets the same path, so one copy at most is kept, the latest.
    EXPECT_EQ(lifecycle_load(box.root).damaged, loaded.damaged);
    EXPECT_EQ(testing::read_text(*loaded.damaged), "{\"v\":");
    EXPECT_FALSE(fs::exists(box.root / "sessions-lifecycle.json.damaged.1"));
  }
}

}  // namespace
}  // namespace ondrel::lifecycle

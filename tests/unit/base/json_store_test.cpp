// The JSON store helper: what reads as present, absent or damaged, how a
// damaged file is set aside, and how a store is written.
#include "base/json_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;
using ondrel::testing::mode_of;

namespace {

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Refuses an object without "keys".
std::expected<void, std::string> needs_keys(const StoredJson& s) {
  if (s.value.is_object() && s.value.contains("keys")) return {};
  return std::unexpected(std::string("no keys"));
}

}  // namespace

TEST(JsonStore, ReadsPresentAbsentOrSetsTheDamagedFileAside) {
  const JsonStoreRules rules{.max_bytes = 16};
  const JsonStoreRules blank_ok{.max_bytes = 16, .blank_allowed = true};
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    JsonStoreRules rules;
    bool checked;
    std::optional<std::string> read;  // the text read as present
    std::optional<JsonDamage> damage;
  } cases[] = {
      {"missing", std::nullopt, rules, true, std::nullopt, std::nullopt},
      {"valid", R"({"keys":1})", rules, true, R"({"keys":1})", std::nullopt},
      {"exactly at the cap", R"({"keys":"12345"})", rules, true, R"({"keys":"12345"})", std::nullopt},
      {"one byte over the cap", R"({"keys":"123456"})", rules, true, std::nullopt, JsonDamage::too_large},
      {"unparsable", R"({"keys":)", rules, true, std::nullopt, JsonDamage::not_json},
      {"trailing text", R"({"keys":1} x)", rules, true, std::nullopt, JsonDamage::not_json},
      {"not UTF-8", "{\"keys\":\"\xff\"}", rules, true, std::nullopt, JsonDamage::not_utf8},
      {"refused by the check", R"({"other":1})", rules, true, std::nullopt, JsonDamage::refused},
      {"no check", R"({"other":1})", rules, false, R"({"other":1})", std::nullopt},
      {"empty", "", rules, true, std::nullopt, JsonDamage::not_json},
      {"blank where allowed", " \n ", blank_ok, true, " \n ", std::nullopt},
      {"empty where allowed", "", blank_ok, true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ondrel::testing::Sandbox f;
    const fs::path path = f.root / "store.json";
    if (c.file) put(path, *c.file);
    auto got = read_json_store(path, c.rules, c.checked ? JsonStoreCheck(needs_keys) : JsonStoreCheck());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->damage, c.damage);
    EXPECT_EQ(got->stored ? std::optional(got->stored->text) : std::nullopt, c.read);
    if (got->stored) {
      EXPECT_EQ(got->stored->value, c.rules.blank_allowed ? Json() : Json::parse(*c.read));
    }
    // A damaged file is kept byte for byte under the aside name; every other
    // file stays where it is.
    EXPECT_EQ(slurp(f.root / "store.json.damaged"), c.damage ? c.file : std::nullopt);
    EXPECT_EQ(slurp(path), c.damage ? std::nullopt : c.file);
  }
}

TEST(JsonStore, AnEarlierDamagedFileIsNeverReplaced) {
  ondrel::testing::Sandbox f;
  const fs::path path = f.root / "store.json";
  const JsonStoreRules rules{.max_bytes = 64};
  // Twelve damaged files in a row: the first ten keep their own aside
  // names, and only the last name is reused for the newest.
  for (int i = 0; i < 12; ++i) {
    put(path, "copy " + std::to_string(i) + " {");
    ASSERT_EQ(read_json_store(path, rules)->damage, JsonDamage::not_json) << i;
  }
  EXPECT_EQ(slurp(f.root / "store.json.damaged"), "copy 0 {");
  for (int k = 1; k <= 8; ++k)
    EXPECT_EQ(slurp(f.root / ("store.json.damaged." + std::to_string(k))), "copy " + std::to_string(k) + " {");
  EXPECT_EQ(slurp(f.root / "store.json.damaged.9"), "copy 11 {");
  EXPECT_FALSE(fs::exists(f.root / "store.json.damaged.10"));
  EXPECT_FALSE(fs::exists(path));
  // Absent now: the next read finds nothing and moves nothing.
  auto again = read_json_store(path, rules);
  EXPECT_FALSE(again->stored);
  EXPECT_FALSE(again->damage);
  EXPECT_EQ(slurp(f.root / "store.json.damaged"), "copy 0 {");
}

TEST(JsonStore, AStoreNamesItsOwnAsideOrKeepsTheDamagedFileInPlace) {
  ondrel::testing::Sandbox f;
  const fs::path path = f.root / "store.json";
  // Its own first name, the same numbering after it while that is taken.
  const JsonStoreRules own{.max_bytes = 64,
                           .aside_name = [](const std::string& name) { return name + ".unreadable-7"; }};
  for (int i = 0; i < 2; ++i) {
    put(path, "copy " + std::to_string(i) + " {");
    ASSERT_EQ(read_json_store(path, own)->damage, JsonDamage::not_json) << i;
  }
  EXPECT_EQ(slurp(f.root / "store.json.unreadable-7"), "copy 0 {");
  EXPECT_EQ(slurp(f.root / "store.json.unreadable-7.1"), "copy 1 {");
  EXPECT_FALSE(fs::exists(f.root / "store.json.damaged"));
  // Kept: read as absent with its damage, left byte for byte, no aside.
  const JsonStoreRules kept{.max_bytes = 8, .keep_damaged = true};
  for (const char* text : {"{", "{\"keys\":123456}"}) {
    put(path, text);
    auto got = read_json_store(path, kept);
    ASSERT_TRUE(got) << text;
    EXPECT_FALSE(got->stored) << text;
    EXPECT_TRUE(got->damage) << text;
    EXPECT_EQ(slurp(path), text);
  }
  EXPECT_FALSE(fs::exists(f.root / "store.json.damaged"));
}

TEST(JsonStore, EntriesThatAreNotFilesAreErrorsAndStay) {
  ondrel::testing::Sandbox f;
  const fs::path path = f.root / "store.json";
  fs::create_directory(path);
  auto folder = read_json_store(path, {.max_bytes = 64});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().fault, JsonStoreFault::not_a_file);
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);

  // No aside name can take the file (each is a folder that is not empty):
  // the damaged file stays.
  fs::create_directories(f.root / "store.json.damaged" / "full");
  for (int k = 1; k <= 9; ++k) fs::create_directories(f.root / ("store.json.damaged." + std::to_string(k)) / "full");
  put(path, "{");
  auto stuck = read_json_store(path, {.max_bytes = 64});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().fault, JsonStoreFault::not_set_aside);
  EXPECT_EQ(slurp(path), "{");
}

TEST(JsonStore, NoStoreFollowsALinkAndOwnFileOnlyStoresReadNoSharedFile) {
  ondrel::testing::Sandbox f;
  const fs::path target = f.root / "target.json";
  const fs::path path = f.root / "store.json";
  put(target, R"({"keys":1})");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_symlink(target, path);

  // An ordinary store does not follow it either: a link is not a file.
  auto followed = read_json_store(path, {.max_bytes = 64});
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().fault, JsonStoreFault::not_a_file);

  const JsonStoreRules own{.max_bytes = 64, .own_file_only = true};
  auto linked = read_json_store(path, own);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().fault, JsonStoreFault::not_own);
  EXPECT_TRUE(fs::is_symlink(path));

  auto direct = read_json_store(target, own);
  ASSERT_TRUE(direct && direct->stored);
  fs::permissions(target, fs::perms::group_read, fs::perm_options::add);
  auto shared = read_json_store(target, own);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().fault, JsonStoreFault::not_own);
  EXPECT_TRUE(fs::exists(target));

  // A damaged file behind a link is never moved: the next save replaces
  // the link, not the file it points to.
  put(target, "{");
  auto damaged_behind_link = read_json_store(path, {.max_bytes = 64});
  ASSERT_FALSE(damaged_behind_link);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(slurp(target), "{");
}

TEST(JsonStore, WritesWholeWithTheStoresModeAndNoTemporaryFileLeft) {
  ondrel::testing::Sandbox f;
  const fs::path path = f.root / "store.json";
  const mode_t old_mask = ::umask(022);
  put(f.root / "store.json.tmp", "left over");
  ASSERT_TRUE(write_json_store(path, R"({"a":1})", {.max_bytes = 64}));
  EXPECT_EQ(slurp(path), R"({"a":1})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(f.root / "store.json.tmp"));

  ASSERT_TRUE(write_json_store(path, "[]", {.max_bytes = 64, .private_data = false}));
  EXPECT_EQ(mode_of(path), 0644u);
  ::umask(old_mask);

  auto big = write_json_store(path, std::string(65537, ' '), {.max_bytes = 65536});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().fault, JsonStoreFault::too_large);
  EXPECT_EQ(big.error().message, "store.json would be larger than 64 KB.");
  EXPECT_EQ(slurp(path), "[]");

  auto nowhere = write_json_store(f.root / "gone" / "store.json", "{}", {.max_bytes = 64});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().fault, JsonStoreFault::unwritable);
  EXPECT_EQ(nowhere.error().err, ENOENT);
  EXPECT_EQ(nowhere.error().message, "No such file or directory");

  for (const auto& e : fs::directory_iterator(f.root)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(JsonFileWriter, WritesWholeFilesThroughNamesOfTheirOwn) {
  ondrel::testing::Sandbox box;
  const auto file = box.path("deep/er/state.json");
  ASSERT_TRUE(write_json_file_atomic(file, Json{{"a", 1}, {"b", Json::array({true})}}));
  EXPECT_EQ(box.read("deep/er/state.json"), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
  EXPECT_EQ(mode_of(file) & 0077, 0u);
  ASSERT_TRUE(write_json_file_atomic(file, Json(nullptr)));
  EXPECT_EQ(box.read("deep/er/state.json"), "null");

  box.mkdir("folder.json/inside");
  EXPECT_FALSE(write_json_file_atomic(box.path("folder.json"), Json(1)));
  EXPECT_TRUE(std::filesystem::is_directory(box.path("folder.json/inside")));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(box.root)) entries += e.path().filename() != "deep" ? 1 : 0;
  EXPECT_EQ(entries, 1u);  // only folder.json: no temporary file left
  EXPECT_EQ(write_json_file_atomic("state.json", Json(1)).error().sentence, "no config dir");
  EXPECT_EQ(write_json_file_atomic("/", Json(1)).error().sentence, "no config dir");

  // No file name: "ondrel" stands in for the temporary name; the rename onto
  // the folder then fails and leaves nothing behind.
  box.mkdir("named/inside");
  EXPECT_FALSE(write_json_file_atomic(box.path("named") / "", Json(1)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.path("named")), {}), 1);
}

// Something already at the temporary name of a write (a leftover, or a link
// planted there) fails that write: the link is not followed and the target
// keeps what it had.
TEST(JsonFileWriter, SomethingAtTheTemporaryNameFailsTheWrite) {
  ondrel::testing::Sandbox box;
  const auto outside = box.write("outside", "theirs");
  const std::string pid = std::to_string(::getpid());
  // The name holds a process-wide count: plant the next names until a write
  // meets one.
  std::expected<void, Failure> w;
  for (uint64_t from = 1; w; from += 256) {
    ASSERT_LT(from, 1u << 14);
    box.write("state.json", "old");
    for (uint64_t k = from; k < from + 256; ++k)
      std::filesystem::create_symlink(outside, box.path(".state.json." + pid + "." + std::to_string(k) + ".tmp"));
    w = write_json_file_atomic(box.path("state.json"), Json{{"a", 1}});
  }
  EXPECT_EQ(w.error().sentence, "File exists");
  EXPECT_EQ(box.read("state.json"), "old");
  EXPECT_EQ(box.read("outside"), "theirs");
}

TEST(JsonStore, LoadGivesTheReadersValueAndSetsAsideWhatItRefuses) {
  ondrel::testing::Sandbox f;
  const fs::path path = f.root / "store.json";
  const JsonStoreRules rules{.max_bytes = 64};
  auto count = [](const StoredJson& s) -> std::expected<int, std::string> {
    if (!s.value.is_array()) return std::unexpected(std::string("not a list"));
    return static_cast<int>(s.value.size());
  };
  EXPECT_EQ(load_json_store(path, rules, count), std::nullopt);
  put(path, "[1,2,3]");
  EXPECT_EQ(load_json_store(path, rules, count), 3);
  put(path, R"({"a":1})");
  EXPECT_EQ(load_json_store(path, rules, count), std::nullopt);
  EXPECT_EQ(slurp(f.root / "store.json.damaged"), R"({"a":1})");
}

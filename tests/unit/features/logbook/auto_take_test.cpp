/*
 * Exercises the auto-take store, one JSON file that is validated as text, saved under the sandbox
 * root and loaded back unchanged. Loading has three outcomes, and the tests keep them apart: valid
 * text is returned, readable but invalid text is renamed aside and answered as an empty string,
 * and a file that cannot be read as UTF-8 text is an error and stays put. The helpers build a
 * valid store, which the cases then damage in one place at a time.
 */
#include "features/logbook/auto_take.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "support/sandbox.hpp"

namespace ondrel::logbook {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// A taken entry that validates as it stands, so a case that changes one field is refused for that
// field alone.
Json decision() {
  return {{"id", "t-0a1b2c3d"}, {"key", "s1"}, {"at", "2026-03-15T12:00:00Z"}, {"answers", Json::array()}};
}

Json store_with(Json taken = Json::array()) {
  return {{"v", 2}, {"settings", {{"on", true}, {"minutes", 15}}}, {"taken", std::move(taken)}};
}

// A directory listing comes in no fixed order, so the names are sorted. The tests use both the
// number of names and the files behind them.
std::vector<std::string> aside_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("auto-answer.json.damaged-")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AutoTakeStore, ValidationNamesTheFirstProblem) {
  // Each call changes a fresh copy of the entry, so no case sees the damage done by another.
  auto with_decision = [](auto change) {
    Json d = decision();
    change(d);
    return json::dump(store_with(Json::array({d})));
  };
  // One entry more than the 50 the store may hold. The repeated id does no harm here, because the
  // count is what gets reported.
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back(decision());
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"question", "q"}, {"answer", "a"}});
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The rows also fix the order of the checks: {"v":2} lacks both settings and the taken list, yet
  // settings are reported; a bad "on" is reported although the list is missing too. The edges are
  // tried where they matter: minutes 0 and 1441 fail while 1 passes on to the next check, and a
  // name of 200 characters is accepted but 201 is not. The last row is blank text over the cap,
  // which must be reported as too large, not as a syntax error.
  std::vector<Case> cases = {
      {json::dump(store_with()), std::nullopt},
      {with_decision([](Json&) {}), std::nullopt},
      {"{}", "Unknown auto-take version."},
      {json::dump(Json{{"v", 1}, {"settings", {{"on", true}, {"minutes", 15}}}, {"taken", Json::array()}}),
       "Unknown auto-take version."},
      {json::dump(Json{{"v", 2}}), "The auto-take store has no settings."},
      {json::dump(Json{{"v", 2}, {"settings", {{"on", 1}, {"minutes", 15}}}}), "\"on\" must be true or false."},
      {json::dump(Json{{"v", 2}, {"settings", {{"on", true}, {"minutes", 0}}}}), "Minutes must be 1 to 1440."},
      {json::dump(Json{{"v", 2}, {"settings", {{"on", true}, {"minutes", 1441}}}}), "Minutes must be 1 to 1440."},
      {json::dump(Json{{"v", 2}, {"settings", {{"on", true}, {"minutes", 1}}}}),
       "The auto-take store has no taken list."},
      {json::dump(store_with(many)), "At most 50 taken decisions."},
      {with_decision([](Json& d) { d["at"] = std::string(129, 'x'); }), "A taken decision has no valid at."},
      {with_decision([](Json& d) { d.erase("id"); }), "A taken decision has no valid id."},
      {with_decision([](Json& d) { d["name"] = std::string(201, 'n'); }), "\"name\" is not valid."},
      {with_decision([](Json& d) { d["name"] = std::string(200, 'n'); }), std::nullopt},
      {with_decision([&](Json& d) { d["answers"] = nine; }), "A taken decision has too many answers."},
      {with_decision([](Json& d) { d.erase("answers"); }), "A taken decision has no answers."},
      {with_decision([](Json& d) { d["answers"] = {{{"question", "q"}}}; }), "A taken answer has no valid answer."},
      {std::string(kAutoTakeCap + 1, ' '), "The auto-take store is too large."},
  };
  // The case text is cut for the failure message, since the largest one is longer than the cap.
  for (const auto& c : cases) EXPECT_EQ(auto_take_validate(c.text), c.want) << c.text.substr(0, 120);
  EXPECT_TRUE(auto_take_validate("{not json").has_value());
  // A byte-order mark before a valid store is a syntax error at its first character.
  EXPECT_EQ(auto_take_validate("\xEF\xBB\xBF" + json::dump(store_with())),
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
            "invalid literal; last read: '<U+FEFF>'");
}

TEST(AutoTakeStore, SavesAndLoadsByteForByte) {
  Sandbox box;
  // A store that was never saved loads as an empty string, not as an error.
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  Json d = decision();
  d["waited"] = 17;
  d["extra"] = {{"kept", "as written"}};
  // The entry carries members the validator does not ask for. Comparing the raw text shows that
  // they survive and that a load gives back the saved bytes, not a store written out anew.
  const std::string text = json::dump(store_with(Json::array({d})), 2);
  ASSERT_TRUE(auto_take_save(box.root, text));
  EXPECT_EQ(testing::mode_of(box.path("auto-answer.json")), 0600u);
  EXPECT_EQ(auto_take_load(box.root).value(), text);
  // A refused save writes nothing.
  EXPECT_EQ(auto_take_save(box.root, "{}").error(), "Unknown auto-take version.");
  EXPECT_EQ(auto_take_load(box.root).value(), text);
  // A left-over temporary file does not stop the next save.
  box.write("auto-answer.json.tmp", "junk");
  ASSERT_TRUE(auto_take_save(box.root, json::dump(store_with())));
  EXPECT_FALSE(fs::exists(box.path("auto-answer.json.tmp")));
}

TEST(AutoTakeStore, ADamagedStoreIsSetAside) {
  Sandbox box;
  box.write("auto-answer.json", "{}");
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  box.write("auto-answer.json", "{\"v\":1}");
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  const std::string marked = "\xEF\xBB\xBF" + json::dump(store_with());
  box.write("auto-answer.json", marked);
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  auto names = aside_names(box.root);
  // Three damaged stores in quick succession must get three different names, or a later one would
  // replace an earlier one.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_FALSE(fs::exists(box.path("auto-answer.json")));
  // Both contents kept, whatever the millisecond.
  std::vector<std::string> kept;
  for (const auto& n : names) kept.push_back(box.read(n));
  // The names need not sort in the order of writing, so the contents are sorted instead.
  // std::string compares bytes as unsigned: the quote after the brace puts {"v":1} before {}, and
  // the mark's 0xEF comes last.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{\"v\":1}", "{}", marked}));
  // A file past the cap is read only to one byte more, and set aside.
  box.write("auto-answer.json", std::string(kAutoTakeCap + 100, ' '));
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  EXPECT_EQ(aside_names(box.root).size(), 4u);
  // Even when the byte past the cap starts a character that the cut splits.
  box.write("auto-answer.json", std::string(kAutoTakeCap, ' ') + "\xC3\xA9");
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  EXPECT_EQ(aside_names(box.root).size(), 5u);
  // And when the rest, read in pieces, splits characters at every piece.
  std::string rest;
  for (int i = 0; i < 100000; ++i) rest += "\xC3\xA9";
  box.write("auto-answer.json", std::string(kAutoTakeCap, ' ') + rest);
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  EXPECT_EQ(aside_names(box.root).size(), 6u);
  // An empty file is no store, and stays.
  box.write("auto-answer.json", "");
  EXPECT_EQ(auto_take_load(box.root).value(), "");
  EXPECT_TRUE(fs::exists(box.path("auto-answer.json")));
}

// What cannot be read as a regular file of UTF-8 text is reported in the
// system's words and left where it is, whatever its size.
TEST(AutoTakeStore, AStoreThatCannotBeReadIsReportedAndStays) {
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"link",
       [](Sandbox& box) {
         // The link's target holds an invalid store, so following the link would set something
         // aside instead of giving this error.
         box.write("elsewhere.json", "{}");
         fs::create_symlink(box.path("elsewhere.json"), box.path("auto-answer.json"));
       },
       "Too many levels of symbolic links"},
      {"folder", [](Sandbox& box) { fs::create_directory(box.path("auto-answer.json")); }, "Is a directory"},
      {"not UTF-8", [](Sandbox& box) { box.write("auto-answer.json", "\xff\xfe"); },
       "stream did not contain valid UTF-8"},
      {"too large and not UTF-8",
       [](Sandbox& box) { box.write("auto-answer.json", "\xff" + std::string(kAutoTakeCap, ' ')); },
       "stream did not contain valid UTF-8"},
      {"too large, not UTF-8 far past the cap",
       [](Sandbox& box) {
         // The bad byte lies 40000 bytes past the cap. Only a check of the whole file can tell
         // this case from a merely oversized one, which would be set aside.
         box.write("auto-answer.json", std::string(kAutoTakeCap + 40000, ' ') + "\xff" + std::string(100, ' '));
       },
       "stream did not contain valid UTF-8"},
      {"too large, ends inside a character",
       [](Sandbox& box) { box.write("auto-answer.json", std::string(kAutoTakeCap + 70000, ' ') + "\xE2\x82"); },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    c.make(box);
    auto r = auto_take_load(box.root);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "The auto-take store could not be read: " + c.why) << c.name;
    // symlink_status looks at the link itself, so the link case proves that the link is still
    // there, not just its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(box.path("auto-answer.json")))) << c.name;
    EXPECT_TRUE(aside_names(box.root).empty()) << c.name;
    // Only the link case makes this file; its target must not be altered through the link.
    if (fs::exists(box.path("elsewhere.json"))) {
      EXPECT_EQ(box.read("elsewhere.json"), "{}");
    }
  }
}

}  // namespace
}  // namespace ondrel::logbook

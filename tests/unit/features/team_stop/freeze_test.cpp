// The stop on this computer: where freeze.json lies, how it is read
// (missing, damaged, odd files), set once and lifted, and the reason check.
#include "features/team_stop/freeze.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "features/landing/landing_status.hpp"
#include "features/team_stop/landing.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

TEST(TeamStopLanding, StatusPathFollowsTheConfiguration) {
  Sandbox box;
  fs::path root = box.root / "data", home = box.root / "home";
  EXPECT_FALSE(landing_status_path(root, home));  // no configuration: no Landing host
  struct Case {
    const char* config;
    fs::path expected;
  };
  // An empty file, a value of the wrong type, a blank string and broken TOML all fall back to
  // queue/state under the data root. Otherwise the value is trimmed, a leading ~ becomes the home
  // folder, an absolute path stands as it is, and a relative one starts at the folder of the
  // configuration file: 'rel/st' gives queue/etc/rel/st.
  const Case cases[] = {
      {"", root / "queue/state/status.json"},
      {"state_dir = 42\n", root / "queue/state/status.json"},
      {"state_dir = '   '\n", root / "queue/state/status.json"},
      {"this is [not toml", root / "queue/state/status.json"},
      {"state_dir = ' ~ '\n", home / "status.json"},
      {"state_dir = '~/land/st'\n", home / "land/st/status.json"},
      {"state_dir = '/var/land'\n", fs::path("/var/land/status.json")},
      {"state_dir = 'rel/st'\n", root / "queue/etc/rel/st/status.json"},
  };
  for (const auto& c : cases) {
    testing::write_text(root / "queue/etc/ondrel-host.toml", c.config);
    EXPECT_EQ(landing_status_path(root, home), c.expected) << c.config;
  }
}

TEST(TeamStopFreeze, PathIsBesideTheLandingStatusElseInTheDataFolder) {
  Sandbox box;
  box.set_env("XDG_DATA_HOME", (box.root / "xdg").string());
  box.set_env("HOME", (box.root / "home").string());
  fs::path data = box.root / "xdg/com.ondrel.workspace";
  EXPECT_EQ(freeze_path(), data / "freeze.json");
  // From here on the stop follows state_dir: it lies in the folder that holds status.json, no
  // longer in the data folder.
  testing::write_text(data / "queue/etc/ondrel-host.toml", "state_dir = '~/landing'\n");
  EXPECT_EQ(freeze_path(), box.root / "home/landing/freeze.json");
  // A home folder whose name is not valid text is still the home folder.
  box.set_env("HOME", (box.root / "h\xff").string());
  EXPECT_EQ(freeze_path(), box.root / "h\xff/landing/freeze.json");
  // The Landing status is looked for in that same folder.
  EXPECT_EQ(landing::local_status_path(), box.root / "h\xff/landing/status.json");
}

TEST(TeamStopFreeze, SetWritesOneCompactPrivateRecordAndKeepsTheFirst) {
  Sandbox box;
  // Neither state nor sub exists yet, so setting the stop has to make both folders.
  fs::path path = box.root / "state/sub/freeze.json";
  EXPECT_FALSE(read_local_freeze(path));
  // The ends of the reason are trimmed and the line break inside is removed without a space in its
  // place, which gives "deploybroke".
  auto first = set_local_freeze(path, "  deploy\nbroke  ", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(testing::read_text(path),
            R"({"v":1,"since":"2026-01-02T03:04:05Z","source":"local","reason":"deploybroke","by":"app"})");
  EXPECT_EQ(testing::mode_of(path) & 0777, 0600u);
  // A second stop succeeds but returns the record already on disk, so the first reason and time
  // stay.
  auto second = set_local_freeze(path, "another", "2030-01-01T00:00:00Z");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_local_freeze(path), *first);
  // The reason is checked even while a stop is in force.
  EXPECT_EQ(set_local_freeze(path, " \n ", "x").error(), "Say why you stop everything.");
  ASSERT_TRUE(clear_local_freeze(path));
  EXPECT_FALSE(read_local_freeze(path));
  EXPECT_TRUE(clear_local_freeze(path));  // nothing to lift is fine
  // The folder itself remains after lifting, and it must be empty: a leftover helper file would
  // fail here.
  for (const auto& e : fs::directory_iterator(path.parent_path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(TeamStopFreeze, ConcurrentStopsKeepOneRecord) {
  Sandbox box;
  fs::path path = box.root / "freeze.json";
  // The vector has its full size before the threads start, so each one writes only its own slot
  // and needs no lock. The index is captured by value because the loop goes on changing it.
  std::vector<Freeze> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      got[i] = *set_local_freeze(path, "r" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + "Z");
    });
  for (auto& t : ts) t.join();
  // Which thread wins is open, so the test only asks that all eight got the same record and that
  // this is the one on disk.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(read_local_freeze(path), got[0]);
}

TEST(TeamStopFreeze, DamagedOrOddFilesAreAStop) {
  Sandbox box;
  fs::path path = box.root / "freeze.json";
  // What cannot be read still counts as a stop: version 1, source local, and the other fields
  // empty. Only a missing file means that no stop is in force.
  const Freeze damaged{1, "", "local", "", ""};
  // Among these are a record without by, a negative version, text after the object, an array of
  // four, bytes that are not UTF-8 and a byte order mark. Vertical tab and form feed fail too,
  // since JSON does not count them as white space.
  for (const char* content :
       {"", "  \n", "{}", R"({"v":1,"since":"s","source":"local","reason":"r"})",
        R"({"v":-1,"since":"s","source":"local","reason":"r","by":"b"})",
        R"({"v":1,"since":"s","source":"local","reason":"r","by":"b"} x)", "[1,\"s\",\"local\",\"r\"]", "\xff\xfe",
        "\xEF\xBB\xBF{\"v\":1,\"since\":\"s\",\"source\":\"local\",\"reason\":\"r\",\"by\":\"b\"}",
        "\v[1,\"s\",\"local\",\"r\",\"b\"]", "[1,\"s\",\"local\",\"r\",\"b\"]\f"}) {
    testing::write_text(path, content);
    EXPECT_EQ(read_local_freeze(path), damaged) << content;
  }
  // An array of five is also a record, in the order version, since, source, reason, by. Version 7
  // and source "cloud" are kept as they stand.
  testing::write_text(path, " [7,\"s\",\"cloud\",\"r\",\"b\"] \n");
  EXPECT_EQ(read_local_freeze(path), (Freeze{7, "s", "cloud", "r", "b"}));
  // The order of the members does not matter, and an unknown one is ignored.
  testing::write_text(path, R"({"by":"b","extra":1,"reason":"r","source":"local","since":"s","v":1})");
  EXPECT_EQ(read_local_freeze(path), (Freeze{1, "s", "local", "r", "b"}));
  // A file past 64 KiB is damaged, not read whole.
  testing::write_text(path, std::string(kFreezeFileLimit + 1, ' '));
  EXPECT_EQ(read_local_freeze(path), damaged);
  // A damaged file, or a record without a time, is replaced by a new stop.
  testing::write_text(path, R"({"v":1,"since":"","source":"local","reason":"old","by":"b"})");
  // This record parses, but its empty since keeps it from counting as a first stop, so the new
  // reason wins.
  EXPECT_EQ(set_local_freeze(path, "new", "T")->reason, "new");
  testing::write_text(path,
                      "\xEF\xBB\xBF{\"v\":1,\"since\":\"s\",\"source\":\"local\",\"reason\":\"old\",\"by\":\"b\"}");
  EXPECT_EQ(set_local_freeze(path, "new", "T")->reason, "new");
  EXPECT_EQ(read_local_freeze(path)->reason, "new");
  // A pipe at the name is read without blocking: a stop with nothing known.
  fs::remove(path);
  // A plain open for reading waits until somebody opens the pipe for writing. Nobody does here, so
  // a blocking read would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read_local_freeze(path), damaged);
  fs::remove(path);
  // A folder at the name: a stop that can be neither written nor lifted.
  fs::create_directories(path);
  EXPECT_EQ(read_local_freeze(path), damaged);
  EXPECT_EQ(set_local_freeze(path, "r", "T").error(), "Could not write the stop on this computer.");
  EXPECT_EQ(clear_local_freeze(path).error(), "Could not lift the stop on this computer.");
  // A bare file name has no parent folder, which is a different error from a folder that cannot be
  // made.
  EXPECT_EQ(set_local_freeze("freeze.json", "r", "T").error(), "The stop has no folder to go to.");
  // A regular file stands where a folder is needed, so sub cannot be created below it.
  testing::write_text(box.root / "file", "x");
  EXPECT_EQ(set_local_freeze(box.root / "file/sub/freeze.json", "r", "T").error(),
            "Could not make the folder for the stop.");
}

TEST(TeamStopFreeze, ReasonTimeAndClipRules) {
  EXPECT_EQ(check_stop_reason("\t\r\n ").error(), "Say why you stop everything.");
  // DEL and U+0085 are control characters and are dropped. The literal is split because b is a hex
  // digit and would otherwise join the escape before it.
  EXPECT_EQ(*check_stop_reason("a\x7f\xc2\x85"
                               "b"),
            "ab");
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\xc3\xa9";  // two bytes each
  // The limit counts characters, not bytes: 500 two-byte letters are 1000 bytes and pass, and one
  // more letter is too many.
  EXPECT_EQ(*check_stop_reason(five_hundred), five_hundred);
  EXPECT_EQ(check_stop_reason(five_hundred + "x").error(), "The reason is longer than 500 characters.");
  // A time before 1970 is held at the epoch. The next two check a leap day in a century year and
  // the last second of 2099.
  EXPECT_EQ(utc_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_text(4102444799), "2099-12-31T23:59:59Z");
  EXPECT_EQ(now_text().size(), 20u);
  // Control characters go first, then the text is cut, then it is trimmed. " ab\ncd" becomes "
  // abcd", cut to three " ab", and trimmed "ab"; trimming before the cut would give "abc".
  EXPECT_EQ(clip_text_trimmed(" ab\ncd", 3), "ab");
  EXPECT_EQ(clip_text_trimmed("ab\ncd ", 3), "abc");
  EXPECT_EQ(clip_text_trimmed("\x01\x02", 5), "");
}

}  // namespace
}  // namespace ondrel

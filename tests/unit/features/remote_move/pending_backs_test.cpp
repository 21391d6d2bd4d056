#include "features/remote_move/pending_backs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/remote_data_dir.hpp"
#include "support/sandbox.hpp"
#include "support/single_byte_locale.hpp"

using namespace ondrel;
using ondrel::testing::RemoteDataDir;
using ondrel::testing::Sandbox;
using ondrel::testing::SingleByteLocale;

TEST(PendingBacks, KeepsValidRecordsInFileOrder) {
  Sandbox d;
  const auto file = d.root / "cloud-moved-back.json";
  EXPECT_TRUE(load_pending_backs(file).empty());
  d.write("cloud-moved-back.json", R"([
    {"host":"box","id":"s-1","at":5,"extra":true},
    {"host":"local","id":"s-2","at":6},
    {"host":"-bad","id":"s-3","at":7},
    {"host":"box","id":"s 4","at":8},
    {"host":"box","id":"s-5","run":{"alias":"other","tmux_id":"$1","created":1,"pane":10},"at":9},
    {"host":"box","id":"s-6","run":{"alias":"box","tmux_id":"$","created":1,"pane":10},"at":10},
    {"host":"box","id":"s-7","run":{"alias":"box","tmux_id":"$12","created":1,"pane":2,"more":0}},
    {"host":"box","id":"s\u00ea","at":11},
    {"host":"box","id":"s-8","at":41}
  ])");
  auto got = load_pending_backs(file);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "s-1");
  EXPECT_EQ(got[1].id, "s-7");
  EXPECT_EQ(got[1].at, 0u);
  // The run is kept in its own form: unknown keys go, defaults come in.
  EXPECT_EQ(got[1].run, host_run_to_json(HostRun{"box", "$12", 1, 2, "", ""}));
  EXPECT_EQ(got[2].id, "s-8");
  EXPECT_GE(last_back_stamp(), 41u);
}

// Ids and hosts are ASCII whatever the locale says of the bytes above 127.
TEST(PendingBacks, SessionKeysAreAsciiInASingleByteLocale) {
  Sandbox d;
  SingleByteLocale latin1(d);
  if (!latin1.active()) GTEST_SKIP() << "no single-byte locale to run in";
  EXPECT_TRUE(is_valid_session_key("box", "s-1"));
  EXPECT_FALSE(is_valid_session_key("box", "s\xc3\xaa"));
  EXPECT_FALSE(is_valid_session_key("b\xc3\xaa", "s-1"));
  EXPECT_FALSE(is_valid_session_id("s\xc3\xaa"));
  d.write("cloud-moved-back.json", "[{\"host\":\"box\",\"id\":\"s\xc3\xaa\"},{\"host\":\"box\",\"id\":\"s-1\"}]");
  auto got = load_pending_backs(d.root / "cloud-moved-back.json");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "s-1");
}

// Text that is no list reads empty and stays where it is until the next
// save replaces it.
TEST(PendingBacks, TextThatIsNoListReadsEmptyAndIsReplacedByTheNextSave) {
  for (const char* text : {R"({"host":"box"})", R"([{"host":"box","id":"a"}] x)", "not json"}) {
    RemoteDataDir d;
    d.sandbox.write("cloud-moved-back.json", text);
    EXPECT_TRUE(load_pending_backs(d.path / "cloud-moved-back.json").empty()) << text;
    EXPECT_EQ(d.sandbox.read("cloud-moved-back.json"), text);
    ASSERT_TRUE(mark_pending_back(d.path, "box", "new"));
    auto now = load_pending_backs(d.path / "cloud-moved-back.json");
    ASSERT_EQ(now.size(), 1u) << text;
    EXPECT_EQ(now[0].id, "new");
    EXPECT_FALSE(std::filesystem::exists(d.path / "cloud-moved-back.json.damaged"));
  }
}

// One record that does not read empties the whole list; the file stays as
// it is until the next mark writes only the new record, and nothing is set
// aside.
TEST(PendingBacks, ARecordThatDoesNotReadEmptiesTheList) {
  const std::string keep = R"({"host":"box","id":"keep","at":7})";
  for (const char* bad : {
           R"({"host":"box"})",
           R"({"id":"a"})",
           R"({"host":"box","id":"a","at":"5"})",
           R"({"host":"box","id":"a","at":-1})",
           R"({"host":"box","id":"a","at":1.5})",
           R"({"host":"box","id":"a","run":"x"})",
           R"({"host":"box","id":"a","run":{"alias":"box","tmux_id":"$1","pane":10}})",
           R"({"host":"box","id":"a","run":{"alias":"box","tmux_id":"$1","created":"x","pane":10}})",
           R"(3)",
       }) {
    RemoteDataDir d;
    const std::string text = "[" + keep + "," + bad + "]";
    d.sandbox.write("cloud-moved-back.json", text);
    EXPECT_TRUE(read_pending_backs(d.path / "cloud-moved-back.json").records.empty()) << bad;
    EXPECT_EQ(d.sandbox.read("cloud-moved-back.json"), text);

    auto at = mark_pending_back(d.path, "box", "new");
    ASSERT_TRUE(at) << at.error();
    EXPECT_FALSE(std::filesystem::exists(d.path / "cloud-moved-back.json.damaged"));
    auto now = read_pending_backs(d.path / "cloud-moved-back.json");
    ASSERT_EQ(now.records.size(), 1u) << bad;
    EXPECT_EQ(now.records[0].id, "new");
  }
}

TEST(PendingBacks, KeepsAtMost256) {
  Sandbox d;
  std::string text = "[";
  for (int i = 0; i < 300; ++i)
    text += (i ? "," : "") + std::string(R"({"host":"box","id":"s)") + std::to_string(i) + "\"}";
  d.write("cloud-moved-back.json", text + "]");
  EXPECT_EQ(load_pending_backs(d.root / "cloud-moved-back.json").size(), 256u);
}

TEST(PendingBacks, MarksGetStampsAboveEveryStampSeen) {
  RemoteDataDir d;
  const auto file = d.path / "cloud-moved-back.json";
  auto a = mark_pending_back(d.path, "box", "s-1");
  auto b = mark_pending_back(d.path, "box", "s-1");
  ASSERT_TRUE(a && b);
  EXPECT_GT(*b, *a);
  // A stamp from the future (a clock set back since): the next one is above it.
  const uint64_t future = *b + 86'400'000ull * 365;
  d.sandbox.write("cloud-moved-back.json", R"([{"host":"box","id":"s-2","at":)" + std::to_string(future) + "}]");
  auto c = mark_pending_back(d.path, "box", "s-3");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, future + 1);
  EXPECT_EQ(load_pending_backs(file).size(), 2u);
  // The file's keys in their order, and no run without one in the table.
  EXPECT_NE(d.sandbox.read("cloud-moved-back.json").find(R"("host": "box",
    "id": "s-3",
    "at": )"),
            std::string::npos);
}

TEST(PendingBacks, AFullListRefusesAMarkAndStaysAsItWas) {
  RemoteDataDir d;
  std::string text = "[";
  for (int i = 0; i < 256; ++i)
    text += (i ? "," : "") + std::string(R"({"host":"box","id":"s)") + std::to_string(i) + "\"}";
  d.sandbox.write("cloud-moved-back.json", text + "]");
  auto at = mark_pending_back(d.path, "box", "one-more");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().sentence, "too many moves back are pending");
  EXPECT_EQ(d.sandbox.read("cloud-moved-back.json"), text + "]");
}

TEST(PendingBacks, UnmarkTakesOutOneRecordAndGivesTheRunBack) {
  RemoteDataDir d;
  const auto file = d.path / "cloud-moved-back.json";
  const HostRun run{"box", "$4", 1700000000, 321, "/usr/bin/tmux", "/tmp/t.sock"};
  remember_host_run(d.path, "s-1", run);
  auto first = mark_pending_back(d.path, "box", "s-1");
  auto second = mark_pending_back(d.path, "box", "s-1");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(load_pending_backs(file)[0].run);
  EXPECT_EQ(host_run_from_json(*load_pending_backs(file)[0].run).value(), run);
  // A run naming another host is not carried.
  remember_host_run(d.path, "s-2", HostRun{"elsewhere", "$5", 1, 400, "", ""});
  ASSERT_TRUE(mark_pending_back(d.path, "box", "s-2"));
  EXPECT_FALSE(load_pending_backs(file)[2].run);

  // Without a stamp the newest record of the session goes.
  forget_host_run(d.path, "s-1");
  ASSERT_TRUE(unmark_pending_back(d.path, "s-1", std::nullopt, false));
  auto left = load_pending_backs(file);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].at, *first);
  EXPECT_EQ(host_run_for(d.path, "s-1"), run);  // attached to the host again

  // Forget drops the run; no match is no change.
  forget_host_run(d.path, "s-1");
  ASSERT_TRUE(unmark_pending_back(d.path, "s-1", *first + 1000, true));
  EXPECT_EQ(load_pending_backs(file).size(), 2u);
  ASSERT_TRUE(unmark_pending_back(d.path, "s-1", *first, true));
  EXPECT_FALSE(host_run_for(d.path, "s-1"));

  // The last record takes the file with it; unmarking then still succeeds.
  ASSERT_TRUE(unmark_pending_back(d.path, "s-2", std::nullopt, false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(unmark_pending_back(d.path, "s-2", std::nullopt, false));

  // A record without a stamp reads as 0 and is named by it.
  d.sandbox.write("cloud-moved-back.json", R"([{"host":"box","id":"s-9"}])");
  ASSERT_TRUE(unmark_pending_back(d.path, "s-9", 0, false));
  EXPECT_FALSE(std::filesystem::exists(file));
}

#include "features/remote_move/pending_backs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::Sandbox;

TEST(PendingBacks, KeepsValidRecordsInFileOrder) {
  Sandbox d;
  const auto file = d.root / "cloud-moved-back.json";
  EXPECT_TRUE(load_pending_backs(file).empty());
  d.write("cloud-moved-back.json", R"([
    {"host":"box","id":"s-1","at":5,"extra":true},
    {"host":"local","id":"s-2","at":6},
    {"host":"-bad","id":"s-3","at":7},
    {"host":"box","id":"s 4","at":8},
    {"host":"box","id":"s-5","run":{"alias":"other","tmux_id":"$1","pane":10},"at":9},
    {"host":"box","id":"s-6","run":{"alias":"box","tmux_id":"$","pane":10},"at":10},
    {"host":"box","id":"s-7","run":{"alias":"box","tmux_id":"$12","pane":2}},
    {"host":"box","id":"s-8","at":41}
  ])");
  auto got = load_pending_backs(file);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "s-1");
  EXPECT_EQ(got[1].id, "s-7");
  EXPECT_EQ(got[1].at, 0u);
  EXPECT_EQ(got[2].id, "s-8");
  EXPECT_GE(last_back_stamp(), 41u);
}

TEST(PendingBacks, AMalformedFileGivesNoRecords) {
  for (const char* text : {R"([{"host":"box"}])", R"([{"host":"box","id":"a","at":"5"}])", R"({"host":"box"})",
                           R"([{"host":"box","id":"a"}] x)"}) {
    Sandbox d;
    d.write("cloud-moved-back.json", text);
    EXPECT_TRUE(load_pending_backs(d.root / "cloud-moved-back.json").empty()) << text;
    EXPECT_EQ(d.read("cloud-moved-back.json.damaged"), text);
  }
}

TEST(PendingBacks, KeepsAtMost256) {
  Sandbox d;
  std::string text = "[";
  for (int i = 0; i < 300; ++i) text += (i ? "," : "") + std::string(R"({"host":"box","id":"s)") + std::to_string(i) + "\"}";
  d.write("cloud-moved-back.json", text + "]");
  EXPECT_EQ(load_pending_backs(d.root / "cloud-moved-back.json").size(), 256u);
}

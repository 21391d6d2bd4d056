// The record of conversations the app started on hosts: kept per host,
// read back from its file, the newest 4000, and a damaged file set aside.
#include "features/remote/host_conversations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(HostConversations, KeptPerHostReadBackAndCapped) {
  testing::Sandbox box;
  const fs::path data = box.root;
  reset_host_conversations();
  EXPECT_FALSE(started_host_conversation(data, "box", "c1"));
  remember_host_conversation(data, "box", "c1");
  remember_host_conversation(data, "other", "c2");
  remember_host_conversation(data, "box", "c1");  // known: kept once
  EXPECT_TRUE(started_host_conversation(data, "box", "c1"));
  EXPECT_FALSE(started_host_conversation(data, "other", "c1"));
  EXPECT_FALSE(started_host_conversation(fs::path(), "box", "c1"));

  reset_host_conversations();  // as after a restart: read from the file
  EXPECT_EQ(read_host_conversations(data), (HostConversations{{"c2", "other"}, {"c1", "box"}}));
  EXPECT_TRUE(started_host_conversation(data, "box", "c1"));

  // A full file (written at once: a record per call would write it 4000
  // times), then one more.
  {
    std::ofstream full(data / "host-conversations.json");
    full << R"([["c2","other"])";
    for (size_t i = 0; i + 2 < kHostConversationsMax; ++i) full << R"(,["n)" << i << R"(","box"])";
    full << "]";
  }
  reset_host_conversations();
  remember_host_conversation(data, "box", "c1");
  remember_host_conversation(data, "box", "last");
  EXPECT_FALSE(started_host_conversation(data, "other", "c2"));  // the oldest went
  EXPECT_TRUE(started_host_conversation(data, "box", "n0"));
  EXPECT_EQ(read_host_conversations(data).size(), kHostConversationsMax);

  // A file that does not read is set aside, so the next record cannot overwrite it.
  reset_host_conversations();
  std::ofstream(data / "host-conversations.json") << R"([["c1"]])";
  EXPECT_FALSE(started_host_conversation(data, "box", "n0"));
  EXPECT_TRUE(fs::exists(data / "host-conversations.json.damaged"));
  reset_host_conversations();
}

}  // namespace
}  // namespace ondrel

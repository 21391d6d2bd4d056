/*
 * Fixes the key order that to_json gives for the shared records, with unset optionals written as
 * null.
 */
#include "records/shared_records.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(SharedRecords, KeysInOrder) {
  RemoteLinkState link;
  link.up = true;
  link.since_ms = 5;
  EXPECT_EQ(link.to_json().dump(),
            R"({"up":true,"reconnecting":false,"error":null,"since_ms":5,"rtt_ms":null,"home":null})");
  AgentStartAnswer started{7, std::nullopt};
  EXPECT_EQ(started.to_json().dump(), R"({"pid":7,"agent_session_id":null})");
  OndrelAttachAnswer a;
  a.mode = "full";
  auto j = a.to_json();
  // Just the order of the keys is compared here, not their values; proxy, left at its defaults, is
  // then checked in full.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "mode", "mode_why", "session_id", "mcp", "hooks", "governor",
                                            "proxy", "calls", "drift"}));
  EXPECT_EQ(j["proxy"].dump(), R"({"on":false,"value":"","why":"","retry":false})");
}

#include "features/launch/launch_notes.hpp"

#include <gtest/gtest.h>

namespace ondrel::testing {
namespace {

TEST(LaunchNotes, Texts) {
  EXPECT_TRUE(is_cns_key("cns_abcdefgh234567ab"));
  for (const char* bad :
       {"cns_Abcdefgh234567ab", "cns_abcdefgh234567a0", "cns_abcdefgh234567a8", "cnx_abcdefgh234567ab", "cns_abc"})
    EXPECT_FALSE(is_cns_key(bad)) << bad;
  EXPECT_EQ(own_subscription_note("Too many sessions.."), "Too many sessions");
  EXPECT_EQ(own_subscription_note(", so this session uses your own subscription.\r\n"), "");
  EXPECT_EQ(own_subscription_note("No key, so this session uses your own subscription.\r\n"), "No key");
  EXPECT_EQ(join_two_texts(std::string(), "b"), "b");
  EXPECT_EQ(join_two_texts(std::string("a"), "b"), "a\n\nb");
  EXPECT_EQ(launch_error_text("No."), "No. The session was not started.");
  EXPECT_EQ(note_lines("One.\nTwo.\r\n"), "One.\r\nTwo.\r\n");
}

TEST(LaunchNotes, Registries) {
  register_agent_session("n-1", "acp");
  register_agent_session("n-1", "claude-stream");
  EXPECT_EQ(agent_session_driver("n-1"), "claude-stream");
  EXPECT_FALSE(is_queen_conversation("n-1"));
  register_queen_conversation("n-1");
  EXPECT_TRUE(is_queen_conversation("n-1"));
}

}  // namespace
}  // namespace ondrel::testing

/*
 * Pins two text helpers: own_subscription_note cuts a launch note down to its bare reason, and
 * note_lines ends lines with CRLF without doubling an existing carriage return.
 */
#include "features/launch/launch_notes.hpp"

#include <gtest/gtest.h>

namespace ondrel::testing {
namespace {

TEST(LaunchNotes, Texts) {
  EXPECT_EQ(own_subscription_note("Too many sessions.."), "Too many sessions");
  EXPECT_EQ(own_subscription_note(", so this session uses your own subscription.\r\n"), "");
  EXPECT_EQ(own_subscription_note("No key, so this session uses your own subscription.\r\n"), "No key");
  EXPECT_EQ(note_lines("One.\nTwo.\r\n"), "One.\r\nTwo.\r\n");
}

}  // namespace
}  // namespace ondrel::testing

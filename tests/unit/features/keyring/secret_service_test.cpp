/*
 * Exercises the keyring functions against a real Secret Service on a private bus, and once against
 * a bus address where nothing listens. The first two tests need that private keyring and are
 * skipped without it; the last needs a process that has not started one, so the two kinds do not
 * share a process.
 */
#include "features/keyring/secret_service.hpp"

#include <gtest/gtest.h>

#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

TEST(Keyring, StoresFindsReplacesAndRemovesThroughTheSecretService) {
  if (!private_keyring()) GTEST_SKIP() << "gnome-keyring or dbus-run-session is not installed";
  ASSERT_TRUE(keyring::connect()) << keyring::connect().error();
  EXPECT_FALSE(keyring::find("OndrelTest", "first"));

  ASSERT_TRUE(keyring::store("OndrelTest", "first", "secret-one-1234"));
  EXPECT_EQ(keyring::find("OndrelTest", "first"), "secret-one-1234");
  // Reads the item back through a second client, which shows that it is stored under attributes
  // other programs can look up.
  EXPECT_EQ(secret_tool_lookup("OndrelTest", "first"), "secret-one-1234");
  // Another account is another item.
  EXPECT_FALSE(keyring::find("OndrelTest", "second"));

  // A second store replaces the item rather than adding one beside it.
  ASSERT_TRUE(keyring::store("OndrelTest", "first", "secret-two-5678"));
  EXPECT_EQ(keyring::find("OndrelTest", "first"), "secret-two-5678");
  ASSERT_TRUE(keyring::remove("OndrelTest", "first"));
  EXPECT_FALSE(keyring::find("OndrelTest", "first"));
  EXPECT_FALSE(secret_tool_lookup("OndrelTest", "first"));
  // Removing what is not there succeeds.
  EXPECT_TRUE(keyring::remove("OndrelTest", "first"));
}

TEST(Keyring, LookupTellsNoItemFromAnItemAndGivesEmptySecretsAsNoItem) {
  if (!private_keyring()) GTEST_SKIP() << "gnome-keyring or dbus-run-session is not installed";
  // Clears any item left by an earlier run; removing a missing one succeeds, so this holds on a
  // new keyring too.
  ASSERT_TRUE(keyring::remove("OndrelTest", "lookup"));
  auto none = keyring::lookup("OndrelTest", "lookup");
  ASSERT_TRUE(none) << none.error();
  // The outer result says the lookup worked, the inner optional that there is no item.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(keyring::store("OndrelTest", "lookup", "seed-text"));
  auto found = keyring::lookup("OndrelTest", "lookup");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>("seed-text"));
  ASSERT_TRUE(keyring::store("OndrelTest", "lookup", ""));
  auto empty = keyring::lookup("OndrelTest", "lookup");
  ASSERT_TRUE(empty);
  // The store succeeded, yet an empty secret reads like a missing item, so callers cannot tell the
  // two apart.
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(keyring::remove("OndrelTest", "lookup"));
}

TEST(Keyring, WithoutASecretServiceEveryOperationSaysSo) {
  if (keyring_bus_started()) GTEST_SKIP() << "this process already uses a private keyring";
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ondrel-test-bus");
  auto c = keyring::connect();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with(std::string(keyring::kNoKeyring) + " (")) << c.error();
  EXPECT_TRUE(c.error().ends_with(")"));
  EXPECT_FALSE(keyring::find("Ondrel", "anthropic"));
  auto s = keyring::store("Ondrel", "anthropic", "sk-abcdefgh");
  ASSERT_FALSE(s);
  // Each operation reports the same failure as connect, bracketed detail included.
  EXPECT_EQ(s.error(), c.error());
  EXPECT_FALSE(keyring::remove("Ondrel", "anthropic"));
}

}  // namespace
}  // namespace ondrel::testing

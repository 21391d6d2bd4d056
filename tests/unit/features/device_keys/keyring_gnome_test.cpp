// The device keys against GNOME Keyring itself on a private bus: a locked
// keyring whose unlock prompt ends dismissed (the bus has no display, so
// the desktop's prompter cannot show it), and two items stored under one
// name, which the application never makes but another program can.
#include <gtest/gtest.h>

#include "features/device_keys/chat_key.hpp"
#include "features/keyring/secret_service.hpp"
#include "support/chat_key_helpers.hpp"
#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"

namespace ondrel::device_keys {
namespace {

namespace fs = std::filesystem;

using testing_keys::chat;

std::string attrs() {
  return "{'service': '" + std::string(chat().service) + "', 'account': '" + std::string(chat().account) + "'}";
}

using testing_keys::stored_seed;

// The chat key items in the keyring, counted with the collection unlocked
// (and locked again when it was).
size_t chat_items() {
  auto out = testing::keyring_python("locked = col.is_locked()\nunlock()\nprint(count(" + attrs() +
                                     "))\nif locked: col.lock()");
  return out ? std::stoul(*out) : 9999;
}

#define NEEDS_GNOME_KEYRING()                                                                    \
  if (!testing::private_keyring() || !testing::keyring_python_runs())                            \
    GTEST_SKIP() << "gnome-keyring, dbus-run-session or python3-secretstorage is not installed"; \
  ASSERT_TRUE(keyring::remove(chat().service, chat().account))

TEST(GnomeKeyring, ALockedKeyringWhosePromptEndsDismissedLeavesTheChatKeyAsItWas) {
  NEEDS_GNOME_KEYRING();
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", box.mkdir("share").string());
  auto key = ensure_chat_key();
  ASSERT_TRUE(key) << key.error();
  const fs::path origin = box.path("share/com.ondrel.workspace") / std::string(chat().origin_file);
  const std::string origin_text = testing::read_text(origin);
  const auto logbook = box.path("share/com.ondrel.workspace/logbook");
  const bool had_logbook = fs::exists(logbook);

  ASSERT_TRUE(testing::keyring_python("col.lock()"));
  // The search answers, the unlock does not: unreadable, never "no item".
  auto found = keyring::lookup(chat().service, chat().account);
  EXPECT_FALSE(found) << (found && *found ? **found : "no item");
  auto r = ensure_chat_key();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chat().no_keyring);
  EXPECT_EQ(testing::read_text(origin), origin_text);
  EXPECT_EQ(fs::exists(logbook), had_logbook);
  EXPECT_EQ(chat_items(), 1u);

  // Unlocked again, the same key is there and used.
  ASSERT_TRUE(testing::keyring_python("unlock()"));
  auto again = ensure_chat_key();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->key_id(), key->key_id());
  EXPECT_TRUE(keyring::remove(chat().service, chat().account));
}

TEST(GnomeKeyring, TwoItemsUnderOneNameAreFoundNeverStoredOverAndRemovedTogether) {
  NEEDS_GNOME_KEYRING();
  const std::string a = stored_seed(1), b = stored_seed(2);
  ASSERT_TRUE(testing::keyring_python("for s in (b'" + a + "', b'" + b + "'):\n    col.create_item('" +
                                      std::string(chat().service) + ": " + std::string(chat().account) + "', " +
                                      attrs() + ", s, replace=False)"));
  ASSERT_EQ(chat_items(), 2u);
  auto found = keyring::lookup(chat().service, chat().account);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_TRUE(**found == a || **found == b) << **found;
  // Storing finds an item there and adds none.
  SecretServiceSlot slot(chat());
  EXPECT_EQ(slot.store(stored_seed(9)), KeyringSlot::Stored::already_there);
  EXPECT_EQ(chat_items(), 2u);

  // Locked, the removal's unlock ends dismissed and both stay.
  ASSERT_TRUE(testing::keyring_python("col.lock()"));
  auto refused = slot.remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), chat().no_keyring);
  EXPECT_EQ(chat_items(), 2u);
  ASSERT_TRUE(testing::keyring_python("unlock()"));
  ASSERT_TRUE(slot.remove());
  EXPECT_EQ(chat_items(), 0u);
}

}  // namespace
}  // namespace ondrel::device_keys

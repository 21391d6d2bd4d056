// The device keys through the real Secret Service client against the
// scripted Secret Service of standins/secret_service: unlock prompts that
// are dismissed or never answered, a keyring without a default collection,
// two items under one name, a keyring that refuses to store, and one that
// offers no encrypted session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/device_keys/chat_key.hpp"
#include "features/keyring/secret_service.hpp"
#include "support/chat_key_helpers.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/secret_service_standin.hpp"

namespace ondrel::device_keys {
namespace {

namespace fs = std::filesystem;
using testing::SecretServiceStandin;

using testing_keys::chat;

Json chat_item(const std::string& secret, bool locked = false) {
  return {{"label", std::string(chat().service) + ": " + std::string(chat().account)},
          {"attributes", {{"account", chat().account}, {"service", chat().service}}},  // in the order it lists them
          {"secret", secret},
          {"locked", locked}};
}

Json one_collection(Json items) {
  return Json::array({{{"label", "Login"}, {"alias", "default"}, {"items", std::move(items)}}});
}

using testing_keys::stored_seed;

// A data folder of its own; the stand-in started with `state`.
struct StandinKeys : testing::Sandbox {
  fs::path share = mkdir("share");
  fs::path data = share / "com.ondrel.workspace";
  std::optional<SecretServiceStandin> keyring;

  bool start(const Json& state) {
    set_env("XDG_DATA_HOME", share.string());
    keyring.emplace(state);
    return keyring->ready();
  }
  fs::path origin() const { return data / std::string(chat().origin_file); }
};

#define NEEDS_STANDIN()                        \
  if (!testing::secret_service_standin_runs()) \
  GTEST_SKIP() << "the private bus or python3-gi/python3-cryptography is missing"

TEST(SecretServiceStandin, ADismissedUnlockPromptLeavesTheKeyAndItsOriginFileAsTheyWere) {
  NEEDS_STANDIN();
  StandinKeys w;
  std::string seed = stored_seed(7);
  ASSERT_TRUE(w.start({{"collections", one_collection(Json::array({chat_item(seed, true)}))}, {"prompt", "dismiss"}}));
  fs::create_directories(w.data);
  const std::string origin_text = R"({"key_id":")" + parse_stored_key(seed)->key_id() + R"(","created_at":1})";
  testing::write_text(w.origin(), origin_text);

  auto r = ensure_chat_key();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chat().no_keyring);
  EXPECT_EQ(w.keyring->calls("Prompt").size(), 1u);
  EXPECT_TRUE(w.keyring->calls("CreateItem").empty());
  EXPECT_EQ(w.keyring->keyring()["collections"][0]["items"], Json::array({chat_item(seed, true)}));
  EXPECT_EQ(testing::read_text(w.origin()), origin_text);
  EXPECT_FALSE(fs::exists(w.data / "logbook"));

  // Answered, the same prompt unlocks the item and the key is used.
  w.keyring.reset();
  ASSERT_TRUE(w.start({{"collections", one_collection(Json::array({chat_item(seed, true)}))}, {"prompt", "accept"}}));
  auto key = ensure_chat_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->stored_text(), seed);
}

TEST(SecretServiceStandin, APromptNobodyAnswersIsCancelledAtTheLimit) {
  NEEDS_STANDIN();
  StandinKeys w;
  ASSERT_TRUE(
      w.start({{"collections", one_collection(Json::array({chat_item(stored_seed(3), true)}))}, {"prompt", "never"}}));
  keyring::set_prompt_limit(std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  auto r = ensure_chat_key();
  auto took = std::chrono::steady_clock::now() - started;
  keyring::set_prompt_limit(keyring::kPromptLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chat().no_keyring);
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The client takes the prompt down when it gives up on it.
  ondrel::testing::eventually([&] { return !w.keyring->calls("Dismiss").empty(); }, std::chrono::seconds(2));
  EXPECT_EQ(w.keyring->calls("Dismiss").size(), 1u);
  EXPECT_TRUE(w.keyring->calls("CreateItem").empty());
  EXPECT_FALSE(fs::exists(w.data));
  EXPECT_EQ(keyring::prompt_limit(), std::chrono::seconds(120));
}

TEST(SecretServiceStandin, WithoutADefaultCollectionTheFirstKeyMakesLoginAndGoesThereEncrypted) {
  NEEDS_STANDIN();
  StandinKeys w;
  ASSERT_TRUE(w.start({{"collections", Json::array()}}));
  auto key = ensure_chat_key();
  ASSERT_TRUE(key) << key.error();

  Json cols = w.keyring->keyring()["collections"];
  ASSERT_EQ(cols.size(), 1u) << cols.dump();
  EXPECT_EQ(cols[0]["label"], "Login");
  EXPECT_EQ(cols[0]["alias"], "default");
  EXPECT_EQ(cols[0]["items"], Json::array({chat_item(key->stored_text())}));
  auto created = w.keyring->calls("CreateCollection");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["label"], "Login");
  auto items = w.keyring->calls("CreateItem");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["content_type"], "text/plain");
  EXPECT_EQ(items[0]["replace"], true);
  // The secret crossed the bus encrypted, in sessions of the DH algorithm.
  EXPECT_EQ(items[0]["encrypted"], true);
  for (const auto& s : w.keyring->calls("OpenSession"))
    EXPECT_EQ(s["algorithm"], "dh-ietf1024-sha256-aes128-cbc-pkcs7");
  EXPECT_EQ(testing::mode_of(w.origin()), 0600);
  // Later calls load it.
  auto again = ensure_chat_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_id(), key->key_id());
}

TEST(SecretServiceStandin, TwoItemsUnderOneNameAreReadUnlockedFirstAndRemovedTogether) {
  NEEDS_STANDIN();
  struct Case {
    const char* prompt;
    bool removed;
    size_t left;  // items left after the removal
  };
  for (const Case& c : {Case{"accept", true, 0}, Case{"dismiss", false, 1}}) {
    StandinKeys w;
    ASSERT_TRUE(w.start(
        {{"collections", one_collection(Json::array({chat_item(stored_seed(1), true), chat_item(stored_seed(2))}))},
         {"prompt", c.prompt}}));
    auto found = keyring::lookup(chat().service, chat().account);
    ASSERT_TRUE(found) << c.prompt << found.error();
    EXPECT_EQ(*found, std::optional<std::string>(stored_seed(2))) << c.prompt;
    EXPECT_TRUE(w.keyring->calls("Unlock").empty()) << c.prompt;
    // Storing finds the item that is there and stores nothing.
    SecretServiceSlot slot(chat());
    EXPECT_EQ(slot.store(stored_seed(9)), KeyringSlot::Stored::already_there) << c.prompt;
    EXPECT_TRUE(w.keyring->calls("CreateItem").empty()) << c.prompt;
    // Removing takes the unlocked one, then unlocks the other; a dismissed
    // prompt ends it there.
    EXPECT_EQ(slot.remove().has_value(), c.removed) << c.prompt;
    Json left = w.keyring->keyring()["collections"][0]["items"];
    ASSERT_EQ(left.size(), c.left) << c.prompt << left.dump();
    if (c.left) {
      EXPECT_EQ(left[0]["secret"], stored_seed(1)) << c.prompt;
    }
  }
}

TEST(SecretServiceStandin, ARefusedStoreGivesTheNoKeyringSentenceAndKeepsNoKey) {
  NEEDS_STANDIN();
  StandinKeys w;
  ASSERT_TRUE(w.start({{"collections", one_collection(Json::array())}, {"refuse_store", "not in this keyring"}}));
  auto r = ensure_chat_key();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chat().no_keyring);
  EXPECT_EQ(w.keyring->calls("CreateItem").size(), 1u);
  EXPECT_TRUE(w.keyring->keyring()["collections"][0]["items"].empty());
  // The keyring's own words never reach the person; the origin file written
  // before the store stays, and no ".created" event is written.
  EXPECT_EQ(r.error().find("not in this keyring"), std::string::npos);
  EXPECT_TRUE(fs::exists(w.origin()));
  EXPECT_FALSE(fs::exists(w.data / "logbook"));
}

// A keyring that only offers sessions in the clear is no keyring: nothing is
// searched, stored or read through it.
TEST(SecretServiceStandin, AKeyringWithoutAnEncryptedSessionIsNoKeyring) {
  NEEDS_STANDIN();
  StandinKeys w;
  ASSERT_TRUE(
      w.start({{"collections", one_collection(Json::array({chat_item(stored_seed(3))}))}, {"plain_only", true}}));
  auto opened = keyring::connect();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::string(keyring::kNoKeyring) + " (the keyring refused an encrypted session)");
  EXPECT_FALSE(keyring::find(chat().service, chat().account));
  EXPECT_FALSE(keyring::store("Ondrel", "x", "secret"));
  auto r = ensure_chat_key();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chat().no_keyring);
  EXPECT_TRUE(w.keyring->calls("SearchItems").empty());
  EXPECT_TRUE(w.keyring->calls("CreateItem").empty());
}

}  // namespace
}  // namespace ondrel::device_keys

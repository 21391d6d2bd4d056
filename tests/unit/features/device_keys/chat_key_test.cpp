// The device key store: load or make against a scripted keyring and against
// GNOME Keyring on a private bus, the origin files, the upkeep after the
// team binds or removes a key, and the binding statements, checked with
// libsodium and Python's cryptography package rather than the store's own
// code.
#include "features/device_keys/chat_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "features/keyring/secret_service.hpp"
#include "features/logbook/logbook.hpp"
#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"

namespace ondrel::device_keys {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// A keyring whose answers a test scripts.
struct ScriptedSlot : KeyringSlot {
  // An empty optional is a keyring that answers but holds no key, which is different from one that
  // does not answer at all.
  std::optional<std::string> item;
  // False makes read, store and remove all fail with the sentence below.
  bool answers = true;
  // Only the store fails, so the read before it still reports an empty keyring and the making gets
  // as far as the store.
  bool refuse_store = false;
  std::optional<std::string> appears_before_store;  // another program's item
  std::optional<std::string> read_back_instead;     // what a read after the store gives
  bool lost_after_store = false;
  // Reads are counted even when they fail. Stores and removes are counted only when they go
  // through, so a store that meets an existing item leaves the count at 0.
  int stores = 0, removes = 0, reads = 0;
  std::string sentence = "no keyring";

  std::expected<std::optional<std::string>, std::string> read() override {
    ++reads;
    if (!answers) return std::unexpected(sentence);
    return item;
  }
  // The checks run in the order a race would show itself: refusal first, then the other program's
  // item, then the test for an existing item. An item that is already there is never overwritten.
  std::expected<Stored, std::string> store(std::string_view secret) override {
    if (!answers || refuse_store) return std::unexpected(sentence);
    // Puts the foreign item in place between the caller's read, which saw nothing, and its store,
    // so the caller is told already_there for a key it did not write.
    if (appears_before_store) item = appears_before_store;
    if (item) return Stored::already_there;
    ++stores;
    // The store reports success whatever ends up in the slot. A lost item wins over a replaced
    // one, and with neither set the slot keeps the secret it was given.
    item = lost_after_store ? std::nullopt
                            : std::optional<std::string>(read_back_instead.value_or(std::string(secret)));
    return Stored::stored;
  }
  std::expected<void, std::string> remove() override {
    if (!answers) return std::unexpected(sentence);
    // Removing from an empty slot also succeeds and is counted.
    ++removes;
    item.reset();
    return {};
  }
};

// One computer's worth of state: a fresh folder, a fixed clock and an empty keyring. The data
// folder must stay declared before the context and the origin file, because members are
// initialised in declaration order and both are built from it.
struct Store : Sandbox {
  fs::path data = mkdir("data");
  KeyContext ctx{data, fill_random, [] { return int64_t{1766000000}; }};
  const KeyKindInfo& chat = kind_info(KeyKind::chat);
  OriginFile origin{data, &chat};
  ScriptedSlot slot;

  // Uses the same slot and origin file on each call, so a second call behaves like a later start
  // of the app on the same computer.
  std::expected<DeviceKey, std::string> ensure() { return ensure_device_key(chat, slot, origin, ctx); }
  std::vector<Json> events() {
    // Reads the logbook back from the data folder, so a test sees what was recorded there. The
    // tests rely on the oldest event coming first.
    Json q = logbook::query_logbook(data / "logbook", {});
    return q["events"].get<std::vector<Json>>();
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["kind"]);
    return out;
  }
};

// The same fill byte gives the same key each time, which lets a test name a key's id before the
// store has seen it. 32 bytes become 43 characters without padding.
std::string seed_text(uint8_t fill) {
  std::string seed(32, static_cast<char>(fill));
  return b64url_encode(seed);
}

// The key id computed here, apart from the store's code.
std::string independent_key_id(const std::array<uint8_t, 32>& pk) {
  // The id is the first 8 bytes of the SHA-256 of the public key, written as 16 hex digits. The
  // buffer has 17 places because libsodium also writes the closing zero byte.
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, pk.data(), pk.size());
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, d, 8);
  return hex;
}

TEST(DeviceKeys, StoredFormIsReadOnlyWhenItIsExactly32BytesOfUnpaddedBase64url) {
  const std::string good = seed_text(7);
  auto key = parse_stored_key(good);
  ASSERT_TRUE(key);
  struct Case {
    std::string text;
    bool accepted;
  };
  // 32 bytes of 7 end in "c" (4 data bits, 2 spare bits clear); "d" sets a spare bit.
  ASSERT_EQ(good.back(), 'c');
  // 43 characters carry 258 bits for 256 bits of key, so two bits are left over. If they were
  // ignored, several different texts would read as one key.
  std::string spare = good;
  spare.back() = 'd';
  // White space around the text is tolerated, but the text itself is strict: no padding, no 31 or
  // 33 bytes, no character from the standard base64 alphabet, and not empty.
  const Case cases[] = {
      {"  " + good + "\n", true},
      {"\t" + good + " ", true},
      {good + "=", false},
      {b64url_encode(std::string(31, 'x')), false},
      {b64url_encode(std::string(33, 'x')), false},
      {spare, false},
      {good.substr(0, 20) + "+" + good.substr(21), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_stored_key(c.text);
    ASSERT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed) {
      // The trimmed forms must give the same key, not merely be accepted.
      EXPECT_EQ(parsed->key_id(), key->key_id());
    }
  }
  EXPECT_EQ(key->stored_text(), good);
  EXPECT_EQ(key->key_id(), independent_key_id(key->public_key()));
  // Whatever the seed, the id keeps all 16 digits in lower case. A leading zero that was dropped
  // or an upper-case digit would break comparisons with the id in the origin file.
  for (uint8_t fill : {0, 1, 0xff}) {
    auto id = parse_stored_key(seed_text(fill))->key_id();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(DeviceKeys, FirstRequestMakesOneKeyWithA0600OriginFileAndACreatedEventAndLaterOnesLoadIt) {
  Store s;
  auto made = s.ensure();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(s.slot.stores, 1);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(testing::mode_of(s.origin.path()) & 0777, 0600);
  Json origin = Json::parse(testing::read_text(s.origin.path()));
  // Comparing the dumped text also rules out further members, so a new key starts without a
  // bound_at.
  EXPECT_EQ(origin.dump(), Json({{"key_id", made->key_id()}, {"created_at", 1766000000}}).dump());
  ASSERT_EQ(s.events().size(), 1u);
  Json created = s.events()[0];
  EXPECT_EQ(created["kind"], "chat_key.created");
  EXPECT_EQ(created["key"], made->key_id());
  EXPECT_EQ(created["state"], "Secret Service keyring");
  EXPECT_EQ(created["summary"], "This computer's chat key was made and kept in the Secret Service keyring.");

  auto loaded = s.ensure();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), made->public_key());
  // The store count and the event count both stay at 1, which tells a loaded key from one that was
  // made again and happened to be accepted.
  EXPECT_EQ(s.slot.stores, 1);
  EXPECT_EQ(s.events().size(), 1u);

  // A clock before 1970 records 0.
  Store early;
  // The clock has to be replaced before the first request, since created_at is written when the
  // key is made. The -5 is recorded as 0.
  early.ctx.now_seconds = [] { return int64_t{-5}; };
  ASSERT_TRUE(early.ensure());
  EXPECT_EQ(Json::parse(testing::read_text(early.origin.path()))["created_at"], 0);
}

// The keyring holds the same well-formed key in each case and only the origin file differs, so a
// refusal can come only from the missing or wrong record.
TEST(DeviceKeys, KeysTheOriginFileDoesNotVouchForAreRefusedAsUnrecordedAndLeftAlone) {
  const std::string stored = seed_text(9);
  const std::string id = parse_stored_key(stored)->key_id();
  const std::string unrecorded =
      "This computer's chat key was made by an earlier install or another copy of Ondrel Code, not with this app's "
      "data, so it is not used. Connecting this computer again replaces it.";
  struct Case {
    const char* name;
    std::function<void(Store&)> arrange;
  };
  const Case cases[] = {
      {"no file", [](Store&) {}},
      {"link to a good file",
       [&](Store& s) {
         s.write("elsewhere.json", Json({{"key_id", id}}).dump());
         // The linked file names the right key and would vouch for it if it were followed. The
         // refusal therefore comes from the path being a link.
         fs::create_symlink(s.path("elsewhere.json"), s.origin.path());
       }},
      {"no key_id", [](Store& s) { s.write("data/chat-key-origin.json", R"({"created_at":1})"); }},
      {"a number as key_id", [](Store& s) { s.write("data/chat-key-origin.json", R"({"key_id":12})"); }},
      {"another key id", [](Store& s) { s.write("data/chat-key-origin.json", R"({"key_id":"0011223344556677"})"); }},
      {"not JSON", [](Store& s) { s.write("data/chat-key-origin.json", "{key_id"); }},
  };
  for (const auto& c : cases) {
    Store s;
    // Puts the key straight into the slot, past the store call, as an earlier install would have
    // left it.
    s.slot.item = stored;
    c.arrange(s);
    // Taken before the request, so the last check can show that the refusal did not rewrite the
    // origin file.
    std::string before = testing::read_text(s.origin.path());
    auto r = s.ensure();
    ASSERT_FALSE(r) << c.name;
    // The caller gets the same sentence as for a damaged key. The difference between the two is
    // told only by the event's kind and summary.
    EXPECT_EQ(r.error(), s.chat.damaged) << c.name;
    ASSERT_EQ(s.events().size(), 1u) << c.name;
    EXPECT_EQ(s.events()[0]["kind"], "chat_key.unrecorded");
    EXPECT_EQ(s.events()[0]["key"], id);
    EXPECT_EQ(s.events()[0]["summary"], unrecorded);
    // The key stays in the keyring because only connecting again may replace it; a mere request
    // for the key must not delete it.
    EXPECT_EQ(s.slot.item, stored) << c.name;
    EXPECT_EQ(testing::read_text(s.origin.path()), before) << c.name;
  }
}

TEST(DeviceKeys, EveryFailureWhileMakingEndsInTheKindsSentenceAndTheLogbookSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(Store&)> arrange;
    std::string_view sentence;  // the kind's sentence expected
    // Without a value the case expects no event at all, not an event with another summary.
    std::optional<std::string> damaged_summary;
    // Shows how far the making got. The origin file is written before the keyring store, so a
    // refused store leaves it behind (true), while missing randomness stops earlier (false).
    // Moving the write after the store would turn the later cases around.
    bool origin_written;
  };
  const auto& chat = kind_info(KeyKind::chat);
  const Case cases[] = {
      {"stored text is not a key", [](Store& s) { s.slot.item = seed_text(1) + "="; }, chat.damaged,
       "This computer's chat key could not be read as a key.", false},
      {"no keyring", [](Store& s) { s.slot.answers = false; }, "no keyring", std::nullopt, false},
      {"no randomness", [](Store& s) { s.ctx.random = [](uint8_t*, size_t) { return false; }; }, chat.cannot_make,
       std::nullopt, false},
      {"data folder cannot be written",
       [](Store& s) {
         // The origin file's folder is a regular file here, so nothing can be created under it.
         // Unlike a permission bit, this also stops a test run as root.
         s.origin.data_dir = s.write("not-a-folder", "x");
         // The context keeps the good data folder, so an empty logbook means that no event was
         // written, not that writing it failed.
         s.ctx.data_dir = s.data;
       },
       chat.cannot_keep, std::nullopt, false},
      {"store refused", [](Store& s) { s.slot.refuse_store = true; }, "no keyring", std::nullopt, true},
      {"another program's item appeared", [](Store& s) { s.slot.appears_before_store = seed_text(2); }, chat.damaged,
       "Another program put a chat key where this app keeps its own, so it is not used.", true},
      {"changed right after", [](Store& s) { s.slot.read_back_instead = seed_text(3); }, chat.damaged,
       "This computer's chat key changed right after it was made, so it is not used.", true},
      {"gone right after", [](Store& s) { s.slot.lost_after_store = true; }, chat.cannot_keep, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Store s;
    c.arrange(s);
    auto r = s.ensure();
    ASSERT_FALSE(r) << c.name;
    // Where the expected sentence is "no keyring", it is the slot's own text, passed on unchanged.
    // The others come from the kind's table.
    EXPECT_EQ(r.error(), c.sentence) << c.name;
    EXPECT_EQ(fs::exists(s.origin.path()), c.origin_written) << c.name;
    if (c.damaged_summary) {
      ASSERT_EQ(s.events().size(), 1u) << c.name;
      EXPECT_EQ(s.events()[0]["kind"], "chat_key.damaged");
      EXPECT_EQ(s.events()[0]["summary"], *c.damaged_summary);
    } else {
      EXPECT_TRUE(s.events().empty()) << c.name;
    }
  }
}

TEST(DeviceKeys, UpkeepForgetsMarksAndReconcilesKeys) {
  // The team removes a key this computer never made: the origin file goes, no event.
  {
    Store s;
    // The slot stays empty, so there is a record of a key but no key.
    s.write("data/chat-key-origin.json", R"({"key_id":"0011223344556677"})");
    // The outcome tells whether a key was removed. Deleting only the origin file still counts as
    // no.
    EXPECT_EQ(forget_device_key(s.chat, s.slot, s.origin, s.ctx), Outcome::no);
    EXPECT_FALSE(fs::exists(s.origin.path()));
    EXPECT_TRUE(s.events().empty());
  }
  // The team removes this computer's key: both go, ".reset" with the key.
  {
    Store s;
    auto key = s.ensure();
    ASSERT_TRUE(key);
    EXPECT_EQ(forget_device_key(s.chat, s.slot, s.origin, s.ctx), Outcome::yes);
    EXPECT_FALSE(s.slot.item);
    EXPECT_FALSE(fs::exists(s.origin.path()));
    // The created event comes first, so the reset is the last one.
    Json reset = s.events().back();
    EXPECT_EQ(reset["kind"], "chat_key.reset");
    EXPECT_EQ(reset["key"], key->key_id());
    EXPECT_EQ(reset["summary"],
              "Your team removed this computer's chat key, so it was removed here too. The next team message makes a "
              "new one.");
    auto next = s.ensure();
    ASSERT_TRUE(next);
    // After the removal the store is back at its first state, and the next request draws new
    // random bytes instead of bringing back the removed key.
    EXPECT_NE(next->key_id(), key->key_id());
  }
  // Binding marks.
  {
    Store s;
    auto key = s.ensure();
    ASSERT_TRUE(key);
    // A mark is accepted only for the key the origin file records. With another id the file is
    // left unmarked, as the next check shows.
    EXPECT_EQ(mark_key_bound(s.origin, "0011223344556677", 5), Outcome::no);
    EXPECT_FALSE(is_key_bound_in(s.origin, key->key_id()));
    EXPECT_EQ(mark_key_bound(s.origin, key->key_id(), 1766000100), Outcome::yes);
    EXPECT_TRUE(is_key_bound_in(s.origin, key->key_id()));
    EXPECT_FALSE(is_key_bound_in(s.origin, "0011223344556677"));
    EXPECT_EQ(Json::parse(testing::read_text(s.origin.path())).dump(),
              Json({{"key_id", key->key_id()}, {"created_at", 1766000000}, {"bound_at", 1766000100}}).dump());
    // Only a whole number that is not negative counts as a binding time. A fraction, a text, -1
    // and null all read as not bound.
    for (const char* odd : {"12.5", "\"1766000100\"", "-1", "null"}) {
      s.write("data/chat-key-origin.json",
              R"({"key_id":")" + key->key_id() + R"(","created_at":1766000000,"bound_at":)" + odd + "}");
      EXPECT_FALSE(is_key_bound_in(s.origin, key->key_id())) << odd;
    }
    // The loop left a null bound_at in the file, so this also shows that a mark can replace an
    // unusable one.
    ASSERT_TRUE(mark_key_bound(s.origin, key->key_id(), 7));
    EXPECT_EQ(unmark_key_bound(s.origin), Outcome::yes);
    // The second call finds no mark to take away, so it reports no instead of failing.
    EXPECT_EQ(unmark_key_bound(s.origin), Outcome::no);
    // Taking the mark away keeps the other two members, so the key remains vouched for.
    EXPECT_EQ(Json::parse(testing::read_text(s.origin.path())).dump(),
              Json({{"key_id", key->key_id()}, {"created_at", 1766000000}}).dump());
  }
}

TEST(DeviceKeys, ReconnectingRemovesKeysThatAreNotVouchedForAndPrintsKeyringTroubleInKindOrder) {
  Store s;
  ScriptedSlot slots[3];
  // The slots are indexed by the enum's value: 0 is chat, 1 is task proposal and 2 is task pickup.
  auto pick = [&](KeyKind k) -> KeyringSlot& { return slots[static_cast<int>(k)]; };
  // The chat key from an earlier install, a task pickup item that is no key,
  // and a task proposal key that is this install's own.
  slots[0].item = seed_text(4);
  slots[2].item = "not a key";
  {
    // All three kinds share one data folder but keep their own origin files. This one is what
    // later saves the proposal key from being removed.
    OriginFile proposal{s.data, &kind_info(KeyKind::task_proposal)};
    ASSERT_TRUE(ensure_device_key(kind_info(KeyKind::task_proposal), slots[1], proposal, s.ctx));
  }
  // The proposal key's created event is already in the logbook, so the new events are found by
  // counting on from here.
  size_t before = s.events().size();
  reconcile_device_keys_with(pick, s.ctx);
  EXPECT_FALSE(slots[0].item);
  EXPECT_FALSE(slots[2].item);
  // The slot that is vouched for keeps its key, and the event count of before + 2 confirms that
  // nothing was recorded for it.
  EXPECT_TRUE(slots[1].item);
  auto events = s.events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before]["kind"], "chat_key.reset");
  EXPECT_EQ(events[before]["key"], parse_stored_key(seed_text(4))->key_id());
  EXPECT_EQ(events[before]["summary"],
            "This computer's chat key was made by an earlier install or another copy of Ondrel Code, so it was "
            "replaced when the computer was connected again. The next team message makes a new one.");
  EXPECT_EQ(events[before + 1]["kind"], "optin_key.reset");
  // The text could not be read as a key, so there is no id to record.
  EXPECT_FALSE(events[before + 1].contains("key"));
  EXPECT_EQ(events[before + 1]["summary"],
            "This computer's damaged task pickup key was removed when the computer was connected again. The next "
            "turn-on of task pickup makes a new one.");

  for (auto& slot : slots) slot.answers = false;
  // Each slot gets its own kind's sentence, so the printed text shows which slot was asked for
  // which line.
  for (KeyKind k : {KeyKind::chat, KeyKind::task_proposal, KeyKind::task_pickup})
    slots[static_cast<int>(k)].sentence = std::string(kind_info(k).no_keyring);
  ::testing::internal::CaptureStderr();
  reconcile_device_keys_with(pick, s.ctx);
  std::string printed = ::testing::internal::GetCapturedStderr();
  // The lines come as chat, task pickup, task proposal, which is not the order of the enum's
  // values. Trouble with one keyring item does not stop the next from being tried.
  EXPECT_EQ(printed, "chat key: " + std::string(kind_info(KeyKind::chat).no_keyring) +
                         "\ntask pickup key: " + std::string(kind_info(KeyKind::task_pickup).no_keyring) +
                         "\ntask proposal key: " + std::string(kind_info(KeyKind::task_proposal).no_keyring) + "\n");
}

// ---- the desktop keyring

TEST(DeviceKeys, WithoutASessionBusEveryKindGivesItsNoKeyringSentenceAndWritesNothing) {
  // The test needs a process without a keyring, so it cannot run after another test has started
  // the private bus.
  if (testing::keyring_bus_started()) GTEST_SKIP() << "this process already uses a private keyring";
  Sandbox box;
  box.set_env("XDG_DATA_HOME", box.mkdir("share").string());
  // Nothing listens at this path, so the lookup fails without touching the desktop's own keyring.
  box.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ondrel-test-bus");
  // These are the entry points that take no slot or context, so the environment set above is the
  // only way to steer them.
  const std::pair<std::expected<DeviceKey, std::string> (*)(), KeyKind> entries[] = {
      {ensure_chat_key, KeyKind::chat},
      {ensure_task_proposal_key, KeyKind::task_proposal},
      {ensure_task_pickup_key, KeyKind::task_pickup}};
  for (auto [entry, kind] : entries) {
    auto r = entry();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kind_info(kind).no_keyring);
  }
  // Neither an origin file nor a logbook may appear: a failed read must end the request before
  // anything is written.
  EXPECT_TRUE(fs::is_empty(box.path("share")));
}

TEST(DeviceKeys, TheDesktopKeyringKeepsOneLabelledItemAndTwoThreadsMakeOneKey) {
  if (!testing::private_keyring()) GTEST_SKIP() << "gnome-keyring or dbus-run-session is not installed";
  Sandbox box;
  box.set_env("XDG_DATA_HOME", box.mkdir("share").string());
  const auto& info = kind_info(KeyKind::task_pickup);
  // The private keyring may hold an item from an earlier test in this process. Removing it first
  // makes both threads start without a key.
  ASSERT_TRUE(keyring::remove(info.service, info.account));

  std::optional<std::expected<DeviceKey, std::string>> a, b;
  // Each thread fills its own result, and both are read only after the joins, so the test itself
  // has no data race.
  std::thread ta([&] { a.emplace(ensure_task_pickup_key()); });
  std::thread tb([&] { b.emplace(ensure_task_pickup_key()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a) << a->error();
  ASSERT_TRUE(*b) << b->error();
  // Whichever thread makes the key, the other must come back with that same key and not with an
  // error or a second one.
  EXPECT_EQ((*a)->key_id(), (*b)->key_id());
  // Reads the item through a separate program, so the attributes and the text are checked without
  // the store's own reading code.
  EXPECT_EQ(testing::secret_tool_lookup(std::string(info.service), std::string(info.account)), (*a)->stored_text());
  // One item, labelled "<service>: <account>".
  FILE* p = ::popen("secret-tool search --all service 'Ondrel task pickup key' account device-optin-key-v1 2>&1", "r");
  std::string listing;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
  ::pclose(p);
  EXPECT_NE(listing.find("label = Ondrel task pickup key: device-optin-key-v1"), std::string::npos) << listing;
  // The first and the last match are at the same place only when there is exactly one label, and
  // so one item.
  EXPECT_EQ(listing.find("label ="), listing.rfind("label =")) << listing;

  fs::path origin = box.path("share/com.ondrel.workspace/optin-key-origin.json");
  EXPECT_EQ(testing::mode_of(origin) & 0777, 0600);
  // A later run loads the same key.
  auto again = ensure_task_pickup_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_id(), (*a)->key_id());
  // The origin file gone: the key is not vouched for.
  fs::remove(origin);
  // The key is still in the keyring, but without its record it is refused, and no new one is made
  // in its place.
  auto refused = ensure_task_pickup_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), info.damaged);
  // Leaves the private keyring without this item for the tests that follow.
  EXPECT_TRUE(keyring::remove(info.service, info.account));
}

// ---- binding statements and instance ids

TEST(DeviceKeys, BindingStatementsAreExactAndVerifyWithThePublicKey) {
  auto key = parse_stored_key(seed_text(5));
  ASSERT_TRUE(key);
  // Both texts carry the bytes 0 to 31. The statement must repeat the text as it was given, so the
  // two forms lead to different signatures.
  const std::string padded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes, standard base64
  const std::string url = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  for (const auto& instance : {padded, url}) {
    for (KeyKind k : {KeyKind::chat, KeyKind::task_proposal, KeyKind::task_pickup}) {
      const auto& info = kind_info(k);
      // Written out by hand: the kind's domain, then the members in alphabetical order without
      // spaces. A change of order or spacing changes the signed bytes and makes the check below
      // fail.
      std::string expected = std::string(info.bind_domain) + R"({"alg":"ed25519","instance_public_key":")" + instance +
                             R"(","key_id":")" + key->key_id() + R"(","public_key":")" + key->public_key_text() +
                             R"(","scope":")" + std::string(info.scope) + "\"}";
      auto sig = KeyBinder(k, *parse_stored_key(seed_text(5)))(instance);
      ASSERT_TRUE(sig) << sig.error();
      // A 64-byte signature takes 86 characters in base64url without padding.
      EXPECT_EQ(sig->size(), 86u);
      // Ed25519 gives the same signature for the same key and text, so the two ways of signing can
      // be compared directly.
      EXPECT_EQ(sign_key_binding(info, *key, instance), sig);
      auto raw = b64url_decode(*sig);
      ASSERT_TRUE(raw);
      EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                            reinterpret_cast<const unsigned char*>(expected.data()), expected.size(),
                                            key->public_key().data()),
                0)
          << expected;
    }
  }
  // Empty text, a character from neither alphabet, and characters of the standard alphabet without
  // its padding are refused before anything is signed.
  for (std::string bad : {"", "AAEC*wQF", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+", "AAEC/w"})
    EXPECT_EQ(sign_key_binding(kind_info(KeyKind::chat), *key, bad),
              std::unexpected(std::string(kUnreadableInstanceKey)))
        << bad;
}

TEST(DeviceKeys, InstanceIdsHaveOneNormalForm) {
  const std::string norm = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a";
  // Letter case does not matter in the digits, and the hyphens are either all in their usual
  // places or all absent. The prefix must be lower case and goes only with the form without
  // hyphens; 31 digits or a "g" give nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {norm, norm},
      {"0B7E3C1A-9D2F-4E5A-8C6B-1F2E3D4C5B6A", norm},
      {"0b7e3c1a9d2f4e5a8c6b1f2e3d4c5b6a", norm},
      {"0B7E3C1A9D2F4E5A8C6B1F2E3D4C5B6A", norm},
      {"inst_0b7e3c1a9d2f4e5a8c6b1f2e3d4c5b6a", norm},
      {"inst_" + norm, std::nullopt},
      {"Inst_0b7e3c1a9d2f4e5a8c6b1f2e3d4c5b6a", std::nullopt},
      {"0b7e-3c1a-9d2f-4e5a-8c6b-1f2e-3d4c-5b6a", std::nullopt},
      {"0b7e3c1a9d2f4e5a8c6b1f2e3d4c5b6", std::nullopt},
      {"0b7e3c1a9d2f4e5a8c6b1f2e3d4c5b6g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_instance_id(in), out) << in;
}

}  // namespace
}  // namespace ondrel::device_keys

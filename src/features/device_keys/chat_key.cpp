/*
 * Makes, keeps and removes this computer's signing keys, one for each row of kKinds. The secret
 * seed lives in a keyring slot, while an origin file in the data folder records the id of the key
 * this app made; a key is used only when both agree. ensure_device_key reads or makes a key,
 * forget_device_key and the reconcile functions remove one, and the bound functions keep a mark in
 * the origin file. The entry points that build their own context hold device_key_lock throughout,
 * and notable steps go to the logbook.
 */
#include "features/device_keys/chat_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/keyring/secret_service.hpp"
#include "features/logbook/logbook.hpp"

namespace ondrel::device_keys {

namespace fs = std::filesystem;

namespace {

// Rows must stay in the order of KeyKind's values, since kind_info uses the value as the index.
// Changing a row's service or account makes the keyring lookup miss keys kept under the old pair.
const KeyKindInfo kKinds[3] = {
    {KeyKind::chat, "Ondrel chat key", "device-chat-key-v1", "chat-key-origin.json", "chat_key",
     "ondrel.cloud.person_publish.v1\n", "ondrel.cloud.chat_key_bind.v1\n", "person_publish.v1", "chat key",
     "A team message",
     "This computer's chat key is damaged, so no team message can be sent. Remove this computer's chat key on the "
     "web, then connect this computer again.",
     "This computer could not make a chat key. Nothing was sent.",
     "This computer's chat key could not be kept. Nothing was sent; send the message again.",
     "Team messages need a Secret Service keyring (GNOME Keyring or KWallet) to keep this computer's chat key, and "
     "none answers on this desktop. Nothing was sent.",
     "The next team message makes a new one."},
    {KeyKind::task_proposal, "Ondrel task proposal key", "device-task-propose-key-v1", "task-propose-key-origin.json",
     "task_propose_key", "ondrel.cloud.task_propose_person.v1\n", "ondrel.cloud.task_propose_key_bind.v1\n",
     "task_propose_person.v1", "task proposal key", "A task proposal",
     "This computer's task proposal key is damaged, so the task was not proposed. Connect this computer again.",
     "This computer could not make a task proposal key. The task was not proposed.",
     "This computer's task proposal key could not be kept. The task was not proposed; propose it again.",
     "Task proposals need a Secret Service keyring (GNOME Keyring or KWallet) to keep this computer's task proposal "
     "key, and none answers on this desktop. The task was not proposed.",
     "The next task proposal makes a new one."},
    {KeyKind::task_pickup, "Ondrel task pickup key", "device-optin-key-v1", "optin-key-origin.json", "optin_key",
     "ondrel.cloud.optin.v1\n", "ondrel.cloud.optin_key_bind.v1\n", "optin.v1", "task pickup key",
     "A turn-on of task pickup",
     "This computer's task pickup key is damaged, so task pickup was not turned on. Connect this computer again.",
     "This computer could not make a task pickup key. Task pickup was not turned on.",
     "This computer's task pickup key could not be kept. Task pickup was not turned on; turn it on again.",
     "Task pickup needs a Secret Service keyring (GNOME Keyring or KWallet) to keep this computer's task pickup key, "
     "and none answers on this desktop. Task pickup was not turned on.",
     "The next turn-on of task pickup makes a new one."},
};

std::string with_noun(std::string_view before, const KeyKindInfo& info, std::string_view after) {
  return std::string(before) + std::string(info.noun) + std::string(after);
}

std::string kind_event(const KeyKindInfo& info, std::string_view suffix) {
  return std::string(info.tag) + std::string(suffix);
}

bool sodium_ready() {
  // The static runs sodium_init once, even with several first callers. It gives 0 at first and 1
  // when already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

int64_t clock_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as 0, which keeps stored times from being negative.
  return s.count() < 0 ? 0 : s.count();
}

}  // namespace

const KeyKindInfo& kind_info(KeyKind kind) { return kKinds[static_cast<int>(kind)]; }

// ---- encodings

std::string b64url_encode(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts a closing NUL, which the resize below cuts off: 32 bytes need a buffer
  // of 44 and give 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

namespace {

std::optional<std::string> decode_variant(std::string_view text, int variant) {
  // Room for the longest result: 43 characters give 10 * 3 + 3 = 33 bytes, enough for a 32-byte
  // seed.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first foreign character and still reports success,
  // so the end must be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    // Part of a secret may already be decoded when the text turns out to be bad.
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::optional<std::string> b64url_decode(std::string_view text) {
  auto out = decode_variant(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Only the one text that encodes these bytes: no spare bits set.
  if (out && b64url_encode(*out) != text) {
    // The bytes were decoded in full and may be a seed, so they are cleared before the string is
    // released.
    sodium_memzero(out->data(), out->size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> b64_decode_padded(std::string_view text) {
  // Padded text comes in groups of four: "AA==" is one byte, while "AA" is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  auto out = decode_variant(text, sodium_base64_VARIANT_ORIGINAL);
  if (!out) return std::nullopt;
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string again(sodium_base64_ENCODED_LEN(out->size(), variant), '\0');
  sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out->data()), out->size(),
                    variant);
  again.resize(std::char_traits<char>::length(again.c_str()));
  // Encoding again and comparing admits just one spelling for each byte string.
  if (again != text) return std::nullopt;
  return out;
}

WipedText::~WipedText() {
  // sodium_memzero is not optimised away, as a plain fill before release could be. It covers the
  // string's present length, so text must not be shortened while it holds a secret.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

// ---- the key

DeviceKey DeviceKey::from_seed(const std::array<uint8_t, 32>& seed) {
  sodium_ready();
  DeviceKey k;
  k.seed_ = seed;
  // The pair follows entirely from the seed, which is why keeping 32 bytes in the keyring is
  // enough to get the same key back.
  crypto_sign_ed25519_seed_keypair(k.pk_.data(), k.secret_.data(), k.seed_.data());
  return k;
}

// Moving a std::array copies its bytes, so the source has to be wiped or the secret would exist
// twice. Its public half stays behind.
DeviceKey::DeviceKey(DeviceKey&& o) noexcept : seed_(o.seed_), secret_(o.secret_), pk_(o.pk_) { o.wipe(); }

DeviceKey& DeviceKey::operator=(DeviceKey&& o) noexcept {
  // Without this test, moving a key onto itself would wipe it.
  if (this != &o) {
    wipe();
    seed_ = o.seed_;
    secret_ = o.secret_;
    pk_ = o.pk_;
    o.wipe();
  }
  return *this;
}

DeviceKey::~DeviceKey() { wipe(); }

// Leaves pk_ alone, as it is no secret; after this the object can no longer sign with its key.
void DeviceKey::wipe() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

std::string DeviceKey::public_key_text() const {
  return b64url_encode({reinterpret_cast<const char*>(pk_.data()), pk_.size()});
}

std::string DeviceKey::key_id() const { return device_key_id(pk_); }

std::string DeviceKey::stored_text() const {
  // This is the seed, so the result is itself secret and callers should hold it in a WipedText, as
  // ensure_device_key does. parse_stored_key is the way back.
  return b64url_encode({reinterpret_cast<const char*>(seed_.data()), seed_.size()});
}

// Returns the 64 raw signature bytes, not text. No length is asked for because an Ed25519
// signature has a fixed size.
std::string DeviceKey::sign(std::string_view bytes) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret_.data());
  return sig;
}

std::string device_key_id(const std::array<uint8_t, 32>& public_key) {
  sodium_ready();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, public_key.data(), public_key.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The id is the first 8 of the hash's 32 bytes in lower-case hex, 16 characters: a byte of 175
  // becomes "af". Origin files hold this id, so another length or case would disown the keys
  // already recorded.
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<DeviceKey> parse_stored_key(std::string_view text) {
  // White space around the stored text is tolerated; the rest must be the exact encoding of 32
  // bytes.
  auto decoded = b64url_decode(text::trim(text));
  if (!decoded) return std::nullopt;
  // Takes over the decoded bytes so that they are wiped on both ways out, the wrong length
  // included.
  WipedText wiped(std::move(*decoded));
  if (wiped.text.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> seed{};
  std::memcpy(seed.data(), wiped.text.data(), 32);
  DeviceKey key = DeviceKey::from_seed(seed);
  // The key holds its own copy of the seed, so this one is cleared.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

bool fill_random(uint8_t* buffer, size_t length) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buffer, length);
  ::close(fd);
  // A short read counts as failure, so that a buffer with an unfilled tail never becomes a seed.
  return n >= 0 && static_cast<size_t>(n) == length;
}

// ---- the keyring side

std::expected<std::optional<std::string>, std::string> SecretServiceSlot::read() {
  // The two layers of the result differ in meaning: an error says the keyring gave no answer, an
  // empty optional says it answered and holds nothing. ensure_device_key makes a new key only on
  // the second, so mixing them up would replace keys whenever the keyring is away.
  if (!keyring::connect()) return std::unexpected(std::string(info_.no_keyring));
  auto got = keyring::lookup(info_.service, info_.account);
  if (!got) return std::unexpected(std::string(info_.no_keyring));
  return *got;
}

std::expected<KeyringSlot::Stored, std::string> SecretServiceSlot::store(std::string_view secret) {
  // Never overwrites: a secret already in the slot is left there and reported. Reading and storing
  // are separate calls, so another program may still write in between; ensure_device_key reads the
  // slot back afterwards.
  auto there = TRY(read());
  if (there) {
    // Only the presence of the other secret matters, so its copy is cleared at once.
    sodium_memzero(there.value().data(), there.value().size());
    return Stored::already_there;
  }
  if (!keyring::store(info_.service, info_.account, secret)) return std::unexpected(std::string(info_.no_keyring));
  return Stored::stored;
}

std::expected<void, std::string> SecretServiceSlot::remove() {
  if (!keyring::connect() || !keyring::remove(info_.service, info_.account))
    return std::unexpected(std::string(info_.no_keyring));
  return {};
}

// ---- the origin file

namespace {

// A damaged origin file vouches for no key and stays for the person to see;
// only a new key's record replaces it.
constexpr JsonStoreRules kOriginStore{.max_bytes = 64 * 1024, .keep_damaged = true};

}  // namespace

std::optional<Json> OriginFile::read() const {
  auto read = read_json_store(path(), kOriginStore);
  // A failed read and an absent document look the same to callers: no key is vouched for.
  if (!read || !read->stored) return std::nullopt;
  return std::move(read->stored->value);
}

std::expected<void, std::string> OriginFile::write(const Json& doc) const {
  std::error_code ec;
  // The result is not looked at here, because the write that follows fails when the folder is not
  // there.
  fs::create_directories(data_dir, ec);
  // A fresh temporary name each time, made new and never followed.
  auto written = write_file_nofollow(data_dir, {}, std::string(info->origin_file), doc.dump(), 0600, true);
  if (written.code != NofollowCode::done) return std::unexpected(std::string(info->cannot_keep));
  return {};
}

std::expected<void, std::string> OriginFile::remove() const {
  // A file that is already gone counts as removed, so the call can be repeated after a partial
  // failure.
  if (::unlink(path().c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(info->cannot_keep));
  return {};
}

// ---- load or make

KeyContext default_context() {
  KeyContext ctx;
  ctx.data_dir = app_data_dir();
  ctx.now_seconds = clock_seconds;
  return ctx;
}

// One lock for all kinds in this process. The functions that are handed a slot or an origin file
// do not take it and leave that to their caller. It is not recursive, so code holding it must not
// call ensure_chat_key, is_key_bound or the other entry points that lock.
std::mutex& device_key_lock() {
  static std::mutex mu;
  return mu;
}

void append_logbook_entry(const fs::path& data_dir, const Json& event) { logbook::logbook_note(data_dir, event); }

// Two texts for two readers: the summary with the exact cause goes to the logbook, the kind's
// general sentence is returned for the person.
std::string refuse_device_key(const KeyKindInfo& info, const fs::path& data_dir, std::string_view summary) {
  append_logbook_entry(data_dir, Json{{"kind", kind_event(info, ".damaged")}, {"summary", summary}});
  return std::string(info.damaged);
}

namespace {

// The string check comes first because get_ref throws on a value of another type. A missing
// document, a non-object or a different id all mean no.
bool origin_vouches(const std::optional<Json>& doc, std::string_view key_id) {
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("key_id");
  return it != doc->end() && it->is_string() && it->get_ref<const std::string&>() == key_id;
}

}  // namespace

// Returns the kept key if it can be read and the origin file names it, and makes one only if the
// slot is empty. A key that is damaged or not recorded is refused but left in place;
// reconcile_device_keys_with is what clears it. TRY passes each keyring or file error straight to
// the caller. The caller must hold device_key_lock.
std::expected<DeviceKey, std::string> ensure_device_key(const KeyKindInfo& info, KeyringSlot& slot,
                                                        const OriginFile& origin, const KeyContext& ctx) {
  auto found = TRY(slot.read());
  if (found) {
    WipedText stored(std::move(*found));
    auto key = parse_stored_key(stored.text);
    if (!key)
      return std::unexpected(
          refuse_device_key(info, ctx.data_dir, with_noun("This computer's ", info, " could not be read as a key.")));
    std::string id = key->key_id();
    // A readable key is not enough, as the keyring can outlive the data folder or be shared by
    // several installs.
    if (origin_vouches(origin.read(), id)) return std::move(*key);
    append_logbook_entry(ctx.data_dir,
                         Json{{"kind", kind_event(info, ".unrecorded")},
                              {"key", id},
                              {"summary", with_noun("This computer's ", info,
                                                    " was made by an earlier install or another copy of Ondrel Code, "
                                                    "not with this app's data, so it is not used. Connecting this "
                                                    "computer again replaces it.")}});
    return std::unexpected(std::string(info.damaged));
  }

  std::array<uint8_t, 32> seed{};
  if (!ctx.random(seed.data(), seed.size())) {
    // A failed source may still have written some bytes.
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(std::string(info.cannot_make));
  }
  DeviceKey key = DeviceKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  std::string id = key.key_id();
  WipedText stored(key.stored_text());

  Json record = Json::object();
  record["key_id"] = id;
  record["created_at"] = std::max<int64_t>(0, ctx.now_seconds());
  // The record goes first. Were the key stored first and this write then failed, the next call
  // would find a key that nothing vouches for and refuse it. In this order a failed store leaves
  // an empty slot, and the next call makes a new key and replaces the record.
  TRY(origin.write(record));

  auto put = TRY(slot.store(stored.text));
  // The slot was empty at the start, so something else filled it since. The record just written
  // names the unused new key, so the foreign one stays refused on later calls too.
  if (put == KeyringSlot::Stored::already_there)
    return std::unexpected(refuse_device_key(info, ctx.data_dir,
                                             with_noun("Another program put a ", info,
                                                       " where this app keeps its own, so it is not used.")));

  auto back = TRY(slot.read());
  if (!back) return std::unexpected(std::string(info.cannot_keep));
  WipedText read_back(std::move(*back));
  // The key is handed out only if the keyring gives back the same text; otherwise it might sign
  // now and be a different key after a restart. Trimming matches what parse_stored_key accepts.
  if (text::trim(read_back.text) != stored.text)
    return std::unexpected(
        refuse_device_key(info, ctx.data_dir,
                          with_noun("This computer's ", info, " changed right after it was made, so it is not used.")));

  // Logged after the check, so the entry stands for a key that is really kept. It carries the id,
  // never the stored text.
  append_logbook_entry(ctx.data_dir,
                       Json{{"kind", kind_event(info, ".created")},
                            {"key", id},
                            {"state", kPlaceName},
                            {"summary", with_noun("This computer's ", info,
                                                  " was made and kept in the " + std::string(kPlaceName) + ".")}});
  return key;
}

namespace {

std::expected<DeviceKey, std::string> ensure_kind(KeyKind kind) {
  // Held over the whole read, make and store, so two threads cannot both find the slot empty and
  // make a key each.
  std::lock_guard lk(device_key_lock());
  const KeyKindInfo& info = kind_info(kind);
  KeyContext ctx = default_context();
  SecretServiceSlot slot(info);
  return ensure_device_key(info, slot, OriginFile{ctx.data_dir, &info}, ctx);
}

}  // namespace

std::expected<DeviceKey, std::string> ensure_chat_key() { return ensure_kind(KeyKind::chat); }
std::expected<DeviceKey, std::string> ensure_task_proposal_key() { return ensure_kind(KeyKind::task_proposal); }
std::expected<DeviceKey, std::string> ensure_task_pickup_key() { return ensure_kind(KeyKind::task_pickup); }

// ---- upkeep

namespace {

void print_failure(const KeyKindInfo& info, const std::string& sentence) {
  log_line(std::string(info.noun).c_str(), "%s", sentence.c_str());
}

std::string reset_summary(std::string_view before, const KeyKindInfo& info, std::string_view after) {
  return with_noun(before, info, after) + std::string(info.next_one);
}

}  // namespace

// Returns yes when a key was removed and no when the slot was empty. An unreadable key is removed
// as well, since the stored text need not parse.
std::expected<Outcome, std::string> forget_device_key(const KeyKindInfo& info, KeyringSlot& slot,
                                                      const OriginFile& origin, const KeyContext& ctx) {
  auto found = TRY(slot.read());
  if (!found) {
    // A record without a key can be left by a store or removal that stopped halfway, so it is
    // cleaned up here.
    TRY(origin.remove());
    return Outcome::no;
  }
  std::optional<std::string> id;
  {
    // The id is taken before the removal, for the logbook. The block ends the secret's life before
    // the keyring is called again.
    WipedText stored(std::move(*found));
    if (auto key = parse_stored_key(stored.text)) id = key->key_id();
  }
  // Key before record: if the second step fails, the slot is empty and a later call removes the
  // record. The other way round, a failure could leave a key that is refused as unrecorded.
  TRY(slot.remove());
  TRY(origin.remove());
  Json event{{"kind", kind_event(info, ".reset")},
             {"summary", reset_summary("Your team removed this computer's ", info, ", so it was removed here too. ")}};
  // A damaged key has no id, so its entry goes without one.
  if (id) event["key"] = *id;
  append_logbook_entry(ctx.data_dir, event);
  return Outcome::yes;
}

std::expected<Outcome, std::string> forget_chat_key() {
  std::lock_guard lk(device_key_lock());
  const KeyKindInfo& info = kind_info(KeyKind::chat);
  KeyContext ctx = default_context();
  SecretServiceSlot slot(info);
  return forget_device_key(info, slot, OriginFile{ctx.data_dir, &info}, ctx);
}

// Clears out keys that cannot be used, so that the next ensure call finds an empty slot and makes
// a new one; no key is made here. Keys the origin file vouches for are kept. An error is noted and
// the loop goes on, so one kind's failure does not hold back the others.
void reconcile_device_keys_with(const std::function<KeyringSlot&(KeyKind)>& slots, const KeyContext& ctx) {
  std::vector<std::pair<const KeyKindInfo*, std::string>> errors;
  for (KeyKind kind : {KeyKind::chat, KeyKind::task_pickup, KeyKind::task_proposal}) {
    const KeyKindInfo& info = kind_info(kind);
    KeyringSlot& slot = slots(kind);
    OriginFile origin{ctx.data_dir, &info};
    auto found = slot.read();
    if (!found) {
      errors.emplace_back(&info, found.error());
      continue;
    }
    // An empty slot needs no clearing; its origin file, if there is one, stays until a new key's
    // record replaces it.
    if (!*found) continue;
    std::optional<std::string> id;
    {
      WipedText stored(std::move(**found));
      if (auto key = parse_stored_key(stored.text)) id = key->key_id();
    }
    // Both an unreadable key and one without a matching record go on to removal.
    if (id && origin_vouches(origin.read(), *id)) continue;
    if (auto r = slot.remove(); !r) {
      errors.emplace_back(&info, r.error());
      continue;
    }
    if (auto r = origin.remove(); !r) {
      errors.emplace_back(&info, r.error());
      continue;
    }
    Json event{{"kind", kind_event(info, ".reset")}};
    if (id) {
      event["key"] = *id;
      event["summary"] = reset_summary("This computer's ", info,
                                       " was made by an earlier install or another copy of Ondrel Code, so it was "
                                       "replaced when the computer was connected again. ");
    } else {
      event["summary"] = reset_summary("This computer's damaged ", info,
                                       " was removed when the computer was connected again. ");
    }
    append_logbook_entry(ctx.data_dir, event);
  }
  for (const auto& [info, sentence] : errors) print_failure(*info, sentence);
}

void reconcile_device_keys() {
  std::lock_guard lk(device_key_lock());
  // The lambda below indexes this array by the value of KeyKind, so the order here must be that of
  // kKinds, not that of the loop in reconcile_device_keys_with.
  SecretServiceSlot slots[3] = {SecretServiceSlot(kind_info(KeyKind::chat)),
                                SecretServiceSlot(kind_info(KeyKind::task_proposal)),
                                SecretServiceSlot(kind_info(KeyKind::task_pickup))};
  reconcile_device_keys_with([&](KeyKind k) -> KeyringSlot& { return slots[static_cast<int>(k)]; }, default_context());
}

// Adds the time to the existing record and keeps its other fields. If the record is about another
// key, nothing is written and the answer is no, so a late reply for a replaced key cannot mark the
// new one.
std::expected<Outcome, std::string> mark_key_bound(const OriginFile& origin, std::string_view key_id,
                                                   int64_t now_seconds) {
  auto doc = origin.read();
  if (!origin_vouches(doc, key_id)) return Outcome::no;
  (*doc)["bound_at"] = std::max<int64_t>(0, now_seconds);
  TRY(origin.write(*doc));
  return Outcome::yes;
}

std::expected<Outcome, std::string> unmark_key_bound(const OriginFile& origin) {
  auto doc = origin.read();
  // With no mark there is nothing to undo, and the file is not rewritten.
  if (!doc || !doc->is_object() || !doc->contains("bound_at")) return Outcome::no;
  // Only the mark goes; key_id stays, so the key remains vouched for and usable.
  doc->erase("bound_at");
  TRY(origin.write(*doc));
  return Outcome::yes;
}

namespace {

const KeyKindInfo* info_of_index(int index) {
  // The range is checked before the cast because kind_info indexes its table unchecked: 3 or -1
  // gives null here.
  return index >= 0 && index <= 2 ? &kind_info(static_cast<KeyKind>(index)) : nullptr;
}

// The caller holds device_key_lock. A failure is only logged, which lets unmark_all_key_bounds go
// on to the next kind.
void unmark_locked(const KeyKindInfo& info, const fs::path& data_dir) {
  if (auto r = unmark_key_bound(OriginFile{data_dir, &info}); !r) print_failure(info, r.error());
}

}  // namespace

void unmark_key_bound_of(int kind_index) {
  const KeyKindInfo* info = info_of_index(kind_index);
  if (!info) return;
  std::lock_guard lk(device_key_lock());
  unmark_locked(*info, app_data_dir());
}

void unmark_all_key_bounds() {
  std::lock_guard lk(device_key_lock());
  fs::path data = app_data_dir();
  for (KeyKind k : {KeyKind::chat, KeyKind::task_proposal, KeyKind::task_pickup}) unmark_locked(kind_info(k), data);
}

bool is_key_bound_in(const OriginFile& origin, std::string_view key_id) {
  auto doc = origin.read();
  if (!origin_vouches(doc, key_id)) return false;
  auto it = doc->find("bound_at");
  // A time of 0 counts as bound; a negative number, a fraction or a text does not. Unsigned values
  // are tested first, since one beyond the int64_t range could turn negative in the conversion.
  return it != doc->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0));
}

bool is_key_bound(int kind_index, std::string_view key_id) {
  const KeyKindInfo* info = info_of_index(kind_index);
  // An index outside the table reads as not bound, without taking the lock.
  if (!info) return false;
  std::lock_guard lk(device_key_lock());
  return is_key_bound_in(OriginFile{app_data_dir(), info}, key_id);
}

namespace {

// The part shared by the three notes below, each of which adds its own fields. For the chat key
// the summary reads "A team message was signed with this computer's chat key."
Json signed_note(const KeyKindInfo& info, std::string_view key) {
  return Json{{"kind", kind_event(info, ".signed")},
              {"key", key},
              {"summary",
               std::string(info.signs) + " was signed with this computer's " + std::string(info.noun) + "."}};
}

}  // namespace

// Takes the data folder from the caller and neither locks nor touches the keyring, so it may be
// called with device_key_lock held or not.
void note_chat_key_signed(const fs::path& data_dir, std::string_view key, std::string_view state,
                          std::string_view round) {
  Json e = signed_note(kind_info(KeyKind::chat), key);
  e["state"] = state;
  e["round"] = round;
  append_logbook_entry(data_dir, e);
}

void note_task_proposal_key_signed(const fs::path& data_dir, std::string_view key) {
  Json e = signed_note(kind_info(KeyKind::task_proposal), key);
  e["state"] = "propose";
  append_logbook_entry(data_dir, e);
}

void note_task_pickup_key_signed(const fs::path& data_dir, std::string_view key, int64_t count) {
  Json e = signed_note(kind_info(KeyKind::task_pickup), key);
  e["state"] = "turn_on";
  e["count"] = count;
  append_logbook_entry(data_dir, e);
}

}  // namespace ondrel::device_keys

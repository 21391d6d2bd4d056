// This computer's three Ed25519 device keys (chat, task proposal, task
// pickup): made on first use, their seeds kept only in the desktop keyring,
// each vouched for by an origin file in the data folder; their upkeep as the
// team binds and removes them; the binding statements that tie a key to this
// computer's cloud instance; and the person statements of team messages and
// bus posts, rebuilt from the person's own request and compared byte for
// byte with what the companion service asks to sign.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::device_keys {

enum class KeyKind { chat = 0, task_proposal = 1, task_pickup = 2 };

struct KeyKindInfo {
  KeyKind kind;
  std::string_view service;      // keyring service name and start of the item's label
  std::string_view account;      // keyring account
  std::string_view origin_file;  // in the data folder
  std::string_view tag;          // start of its logbook kinds
  std::string_view domain;       // domain line of the statements it signs
  std::string_view bind_domain;  // domain line of its binding statement
  std::string_view scope;        // binding scope
  std::string_view noun;
  std::string_view signs;  // what it signs, for the signed notes
  std::string_view damaged, cannot_make, cannot_keep, no_keyring, next_one;
};

const KeyKindInfo& kind_info(KeyKind kind);
inline constexpr std::string_view kPlaceName = "Secret Service keyring";

// ---- encodings

// Base64url (RFC 4648 section 5) without padding.
std::string b64url_encode(std::string_view bytes);
// Strict: padding, characters outside the alphabet and non-zero spare bits
// refuse the text.
std::optional<std::string> b64url_decode(std::string_view text);
// Standard base64 with its canonical padding (RFC 4648 section 4).
std::optional<std::string> b64_decode_padded(std::string_view text);

// Overwrites a text's bytes with zeros before it goes.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();
};

// ---- the key

class DeviceKey {
 public:
  static DeviceKey from_seed(const std::array<uint8_t, 32>& seed);
  DeviceKey(DeviceKey&& o) noexcept;
  DeviceKey& operator=(DeviceKey&& o) noexcept;
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;
  ~DeviceKey();

  const std::array<uint8_t, 32>& public_key() const { return pk_; }
  // The 32-byte public key in base64url (43 characters).
  std::string public_key_text() const;
  std::string key_id() const;
  // The seed in its stored form (43 characters of base64url).
  std::string stored_text() const;
  // Ed25519 over exactly these bytes: 64 bytes.
  std::string sign(std::string_view bytes) const;

 private:
  DeviceKey() = default;
  void wipe();
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 64> secret_{};  // the signing form: seed and public key
  std::array<uint8_t, 32> pk_{};
};

// The first 8 bytes of SHA-256 of the public key as 16 lower-case hex digits.
std::string device_key_id(const std::array<uint8_t, 32>& public_key);
// The stored form read back (white space trimmed at both ends), or none.
std::optional<DeviceKey> parse_stored_key(std::string_view text);
// `length` bytes in one read of /dev/urandom; false when that fails.
bool fill_random(uint8_t* buffer, size_t length);

// ---- the two sides of one kind

// The keyring side. Every failure is the kind's no-keyring sentence.
class KeyringSlot {
 public:
  enum class Stored { stored, already_there };
  virtual ~KeyringSlot() = default;
  // The secret text, none when there is no item.
  virtual std::expected<std::optional<std::string>, std::string> read() = 0;
  virtual std::expected<Stored, std::string> store(std::string_view secret) = 0;
  virtual std::expected<void, std::string> remove() = 0;
};

// The desktop keyring through the Secret Service client.
class SecretServiceSlot final : public KeyringSlot {
 public:
  explicit SecretServiceSlot(const KeyKindInfo& info) : info_(info) {}
  std::expected<std::optional<std::string>, std::string> read() override;
  std::expected<Stored, std::string> store(std::string_view secret) override;
  std::expected<void, std::string> remove() override;

 private:
  const KeyKindInfo& info_;
};

struct OriginFile {
  std::filesystem::path data_dir;
  const KeyKindInfo* info;

  std::filesystem::path path() const { return data_dir / std::string(info->origin_file); }
  // The JSON value of a regular file (not a link); none for anything else.
  std::optional<Json> read() const;
  // Written whole, compactly, 0600; else the could-not-be-kept sentence.
  std::expected<void, std::string> write(const Json& doc) const;
  // A missing file counts as removed.
  std::expected<void, std::string> remove() const;
};

// What a key operation uses besides the two sides: the random source, the
// clock (seconds since 1970) and the data folder whose "logbook" it writes.
struct KeyContext {
  std::filesystem::path data_dir;
  std::function<bool(uint8_t*, size_t)> random = fill_random;
  std::function<int64_t()> now_seconds;
};
KeyContext default_context();

// One lock for every read or change of a device key in the process.
std::mutex& device_key_lock();

// Load or make (the caller holds the lock). A key or one sentence.
std::expected<DeviceKey, std::string> ensure_device_key(const KeyKindInfo& info, KeyringSlot& slot,
                                                        const OriginFile& origin, const KeyContext& ctx);

// The entry points: the lock, the desktop keyring and the data folder.
std::expected<DeviceKey, std::string> ensure_chat_key();
std::expected<DeviceKey, std::string> ensure_task_proposal_key();
std::expected<DeviceKey, std::string> ensure_task_pickup_key();

// Logs tag + ".damaged" with the summary; gives the damaged sentence.
std::string refuse_device_key(const KeyKindInfo& info, const std::filesystem::path& data_dir, std::string_view summary);
// One event in <data>/logbook; a failure is printed, never passed on.
void append_logbook_entry(const std::filesystem::path& data_dir, const Json& event);

// ---- upkeep

enum class Outcome { yes, no };

// The team removed the key (the caller holds the lock): yes when an item
// went, no when there was none, else one sentence.
std::expected<Outcome, std::string> forget_device_key(const KeyKindInfo& info, KeyringSlot& slot,
                                                      const OriginFile& origin, const KeyContext& ctx);
std::expected<Outcome, std::string> forget_chat_key();

// The clean-up pass of a sign-in: items the origin files do not vouch for,
// or that are not keys, are removed. Failures are printed only.
void reconcile_device_keys();
void reconcile_device_keys_with(const std::function<KeyringSlot&(KeyKind)>& slots, const KeyContext& ctx);

// The caller holds the lock.
std::expected<Outcome, std::string> mark_key_bound(const OriginFile& origin, std::string_view key_id,
                                                   int64_t now_seconds);
std::expected<Outcome, std::string> unmark_key_bound(const OriginFile& origin);
// These take the lock and print failures.
void unmark_key_bound_of(int kind_index);
void unmark_all_key_bounds();
bool is_key_bound(int kind_index, std::string_view key_id);
bool is_key_bound_in(const OriginFile& origin, std::string_view key_id);

// The logbook notes after a signature (no lock).
void note_chat_key_signed(const std::filesystem::path& data_dir, std::string_view key, std::string_view state,
                          std::string_view round);
void note_task_proposal_key_signed(const std::filesystem::path& data_dir, std::string_view key);
void note_task_pickup_key_signed(const std::filesystem::path& data_dir, std::string_view key, int64_t count);

// ---- binding statements and instance ids

inline constexpr std::string_view kUnreadableInstanceKey = "The key of the computer to pair with could not be read.";

// The domain line and the binding JSON text that a key signs.
std::string key_binding_statement(const KeyKindInfo& info, const DeviceKey& key, std::string_view instance_key);
// The signature (86 characters of base64url), or the sentence above.
std::expected<std::string, std::string> sign_key_binding(const KeyKindInfo& info, const DeviceKey& key,
                                                         std::string_view instance_key);

// Owns one key of one kind and signs its binding on demand.
class KeyBinder {
 public:
  KeyBinder(KeyKind kind, DeviceKey key) : info_(&kind_info(kind)), key_(std::move(key)) {}
  std::expected<std::string, std::string> operator()(std::string_view instance_key) const {
    return sign_key_binding(*info_, key_, instance_key);
  }

 private:
  const KeyKindInfo* info_;
  DeviceKey key_;
};

// The lower-case hyphenated UUID form of an instance id, or none.
std::optional<std::string> canonical_instance_id(std::string_view text);

// ---- person statements

inline constexpr std::string_view kPersonDomain = "ondrel.cloud.person_publish.v1\n";
inline constexpr std::string_view kSigningRefused =
    "Ondrel asked this computer to sign something other than your message, so nothing was signed and nothing was "
    "sent.";
inline constexpr std::string_view kUnreadableSigningInput =
    "Ondrel sent a message to sign that is not readable. Nothing was sent.";

// Members sorted by their bytes at every depth, compact, minimal escapes.
std::string canonical_json(const Json& value);

bool is_uuid_text(std::string_view s);
bool is_uuid_value(const Json& v);
bool is_uuid_list(const Json& v);
bool is_uuid_v4_text(std::string_view s);
bool is_bus_message_id(std::string_view s);
bool is_bus_ref(std::string_view s);
bool is_hex32(std::string_view s);
std::optional<std::string> nonblank_text_field(const Json& obj, std::string_view name);
bool has_nonblank_text(const Json& obj, std::string_view name);
void copy_field_if_present(const Json& from, Json& to, std::string_view name);
// Unicode scalar values in valid UTF-8 text.
size_t char_count(std::string_view s);

// Nothing when the signing input is exactly the statement of the request,
// else the refusal sentence.
std::optional<std::string> check_person_publish(std::string_view signing_input, std::string_view kind,
                                                const Json& fields, std::string_view instance_id);
// The signature (86 characters of base64url) or one sentence.
std::expected<std::string, std::string> sign_person_publish(const DeviceKey& key, std::string_view signing_input_b64,
                                                            std::string_view kind, const Json& fields,
                                                            std::string_view instance_id);

}  // namespace ondrel::device_keys

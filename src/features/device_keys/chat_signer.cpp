/*
 * Sends a person's message in signed form: the service prepares a frame, the request is checked
 * against the text to sign, this computer's chat key signs it, and the frame goes back with the
 * signature. send_message_signed runs these steps in a loop that starts over for a few answer
 * codes and turns others into a sentence for the person. It reaches the service and the key only
 * through the two interfaces it is given; their real forms stand at the end, where
 * install_message_signers hooks them into team chat and the bus. The message id is settled before
 * the loop, so a repeated round is still the same message.
 */
#include "features/device_keys/chat_signer.hpp"

#include <sodium.h>

#include <chrono>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/bus/posts.hpp"
#include "features/cloud/status_view.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/team_chat/chat_routes.hpp"

namespace ondrel::device_keys {

namespace {

constexpr const char* kUpdateOndrel = "Update Ondrel on this computer to send team messages.";
constexpr const char* kInTime = "Ondrel could not confirm the message in time. Nothing was sent; send it again.";
constexpr const char* kKeyMissing =
    "Your team does not know this computer's chat key yet. Connect this computer again.";
constexpr const char* kKeyCleared =
    "Your team removed this computer's chat key, so nothing was sent. This computer makes a new one; connect this "
    "computer again, then send the message again.";
constexpr const char* kKeyBound =
    "Your team already knows another chat key for this computer. Remove that chat key on the web first, then connect "
    "this computer again.";
constexpr const char* kKeyMismatch =
    "This computer's chat key no longer matches the one your team knows. Remove this computer's chat key on the web, "
    "then connect this computer again.";
constexpr const char* kIdReused =
    "Your team already has a different message under this message's id, so nothing was sent. Send it as a new "
    "message.";
constexpr const char* kNoteUnknownCloud = "This Ondrel does not say whether the message leaves the machine.";

// The common shape of a failed send. The loop in send_message_signed reads code back from it, so a
// refusal made inside a round can still lead to another round or get a different sentence.
Json refusal(std::string_view code, std::string_view error) {
  Json r = Json::object();
  r["ok"] = false;
  r["code"] = code;
  r["error"] = error;
  return r;
}

// A missing code, or one that is not text, gives an empty string, which matches none of the loop's
// cases and lets the result through unchanged.
std::string code_of(const Json& result) {
  auto it = result.find("code");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The team's verdicts on a key or an id that a post answer can carry deep in
// its error object.
std::optional<std::string> key_verdict(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto err = answer.find("error");
  if (err == answer.end() || !err->is_object()) return std::nullopt;
  // Each member is tried in turn and other texts are passed over, so
  // {"code":"conflict","reason":"chat_key_bound"} gives chat_key_bound. The match is exact: a
  // longer message that merely mentions a code does not count.
  for (const char* member : {"code", "cloud_code", "reason", "state", "message"}) {
    auto it = err->find(member);
    if (it == err->end() || !it->is_string()) continue;
    const auto& v = it->get_ref<const std::string&>();
    if (v == "chat_key_cleared" || v == "chat_key_bound" || v == "client_msg_id_reused") return v;
  }
  return std::nullopt;
}

// The position of a character is its five-bit value, so both order and length matter;
// is_bus_message_id accepts exactly this set.
const char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

// Makes an id in the form the statement of that kind demands: 26 characters that begin with the
// time for the bus, a version 4 UUID for the rest. None when the random source fails or, for the
// bus, when the clock stands before 1970.
std::optional<std::string> new_client_msg_id(std::string_view kind) {
  if (kind == "bus") {
    uint8_t random[10];
    if (!fill_random(random, sizeof random)) return std::nullopt;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    // 48 bits of time, then 80 random bits, five bits a character.
    unsigned __int128 n = static_cast<unsigned __int128>(ms & 0xFFFFFFFFFFFFull) << 80;
    // The first random byte lands on bits 72 to 79 and the last on bits 0 to 7, just below the
    // time.
    for (int i = 0; i < 10; ++i) n |= static_cast<unsigned __int128>(random[i]) << (8 * (9 - i));
    std::string out(26, '0');
    // Filled from the last character back, lowest five bits first. 26 characters hold 130 bits for
    // a 128-bit number, so the first is always 0 to 7, and the first ten carry the time, which
    // makes ids of different milliseconds sort by age.
    for (int i = 25; i >= 0; --i) {
      out[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(n & 31)];
      n >>= 5;
    }
    return out;
  }
  uint8_t b[16];
  if (!fill_random(b, sizeof b)) return std::nullopt;
  // Sets the version and variant bits and leaves the rest random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line. Without them post_statement and dm_statement would refuse the
  // id.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  std::string h(hex);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Returns the service's answer as read or a refusal, both JSON objects. The fields come by value,
// so an id added here stays in this copy and the caller does not see it.
Json send_message_signed(MessageService& service, ChatKeyPort& port, std::string_view kind, Json fields) {
  if (!fields.is_object()) return refusal("invalid_field", "The message could not be read. Nothing was sent.");
  // Asked before the key is loaded, since loading may make a key and that would be pointless with
  // a service that cannot take signed messages.
  if (!service.offers_signed_messages(kind)) return refusal("signature_required", kUpdateOndrel);

  if (kind == "bus") {
    auto msg = fields.find("message");
    if (msg != fields.end() && msg->is_string()) {
      // The limits of bus_statement, tested early because a failure there gives only the general
      // signing refusal. Characters are counted, not bytes: 300 times é is 600 bytes and passes.
      size_t n = char_count(msg->get_ref<const std::string&>());
      Json category = fields.value("category", Json());
      if (category == Json("progress") && n > 300)
        return refusal("invalid_field",
                       "Progress notes can be up to 300 characters. Use a team channel for longer notes.");
      if (category == Json("question") && n > 4000)
        return refusal("invalid_field", "Questions can be up to 4000 characters. Shorten it or use a team channel.");
    }
  }

  // A text id from the caller is kept, so a message sent again can carry its first id; anything
  // else is replaced.
  if (!fields.contains("client_msg_id") || !fields["client_msg_id"].is_string()) {
    auto id = new_client_msg_id(kind);
    if (!id) return refusal("unknown", "This computer gave no randomness for the message. Nothing was sent.");
    fields["client_msg_id"] = *id;
  }

  auto key = port.load_chat_key();
  if (!key) return refusal("chat_key_unavailable", key.error());

  // Each allows one more round, so the loop runs three times at most: the first try, one fresh
  // prepare and one reloaded key.
  bool reprepare_left = true, reload_left = true;
  const std::string route = kind == "bus" ? "bus.post" : "chat.post";
  for (;;) {
    // A round is a lambda so that its early returns land in the code handling below and do not
    // leave the function.
    Json result = [&]() -> Json {
      // The kind goes into a copy, because the statement check refuses members it does not know
      // and would turn down the fields if kind were among them.
      Json prepare = fields;
      prepare["kind"] = kind;
      ServiceReply prepared = service.post_route("chat.prepare", prepare);
      if (prepared.kind == ServiceReply::Kind::None) return refusal("signature_required", kUpdateOndrel);
      if (prepared.kind == ServiceReply::Kind::Failed)
        return refusal("unknown", "Ondrel did not answer. Nothing was sent; send it again.");
      Json read = read_gateway_answer(prepared.answer.text, prepared.answer.ok);
      // Only a literal true counts as success. A failed answer keeps its code, so an answer with
      // chat_key_missing still reaches its case below.
      if (read.value("ok", Json()) != Json(true)) {
        if (code_of(read) == "app_only")
          return refusal("app_only",
                         "Ondrel did not recognise this app, so nothing was sent. Quit and reopen Ondrel Code, then "
                         "send it again.");
        return read;
      }
      // A missing doc reads as null here and is refused by the next test. The reference points
      // into read, which lives until the round ends.
      const Json& doc = read["doc"];
      if (!doc.is_object()) return refusal("unknown", "Ondrel gave nothing to sign. Nothing was sent; send it again.");
      Json frame = doc.value("frame_b64", Json());
      Json input = doc.value("signing_input_b64", Json());
      if (!frame.is_string() || !input.is_string())
        return refusal("unknown", "Ondrel gave nothing to sign. Nothing was sent; send it again.");

      // Read again in each round, so the statement names the instance this computer belongs to at
      // that moment.
      auto mine_raw = service.current_instance_id();
      auto mine = mine_raw ? canonical_instance_id(*mine_raw) : std::nullopt;
      if (!mine)
        return refusal("not_connected",
                       "This computer isn't connected to your team, so the message wasn't sent. Connect it and send "
                       "it again.");
      // An absent or empty instance id or expected key id skips its check.
      Json theirs = doc.value("instance_id", Json());
      // Both sides are compared in canonical form, so the inst_ spelling and the hyphenated one
      // agree. An id that cannot be read gives none, which differs from ours and is refused.
      if (theirs.is_string() && !theirs.get<std::string>().empty() &&
          canonical_instance_id(theirs.get<std::string>()) != mine)
        return refusal("signing_refused", kSigningRefused);
      Json expected = doc.value("key_id_expected", Json());
      if (expected.is_string() && !expected.get<std::string>().empty() && expected.get<std::string>() != key->key_id())
        return refusal("signature_invalid", kKeyMismatch);

      // The check inside uses our own fields and instance id, not the copies in the service's
      // answer.
      auto signature = sign_person_publish(*key, input.get<std::string>(), kind, fields, *mine);
      if (!signature) return refusal("signing_refused", signature.error());

      Json cmid = fields.value("client_msg_id", Json());
      // Noted before the post, so the logbook also shows a signature whose message never arrived.
      port.note_signed(key->key_id(), kind, cmid.is_string() ? cmid.get<std::string>() : std::string());
      Json post = Json::object();
      // The frame goes back exactly as it came.
      post["frame_b64"] = frame;
      post["presence_signature"] = *signature;
      post["key_id"] = key->key_id();
      if (kind == "bus") post["project_root"] = fields.value("project_root", Json());
      ServiceReply posted = service.post_route(route, post);
      if (posted.kind == ServiceReply::Kind::None) return refusal("signature_required", kUpdateOndrel);
      // Unlike a failed prepare, a failure here leaves open whether the message went out. Its code
      // is therefore one the loop does not repeat, and the person is told to look first.
      if (posted.kind == ServiceReply::Kind::Failed)
        return refusal("unknown", "Ondrel did not confirm the message (" + posted.message +
                                      "). It may have been sent; look before you send it again.");
      auto body = json::parse(text::trim(posted.answer.text));
      if (body)
        if (auto verdict = key_verdict(*body)) return refusal(*verdict, "");
      if (kind != "bus") return read_gateway_answer(posted.answer.text, posted.answer.ok);
      Json answer = bus::read_bus_post_answer(body ? std::optional<Json>(*body) : std::nullopt);
      // A successful post whose answer has no cloud member, or a null one, gets a note saying that
      // this is unknown.
      if (answer.value("ok", Json()) == Json(true) && answer.value("cloud", Json()).is_null())
        answer["note"] = kNoteUnknownCloud;
      return answer;
    }();

    std::string code = code_of(result);
    // The prepared frame can no longer be used, so one fresh prepare is tried with the same
    // message id.
    if (code == "frame_expired" || code == "frame_unknown") {
      if (reprepare_left) {
        reprepare_left = false;
        continue;
      }
      return refusal(code, kInTime);
    }
    if (code == "signature_required") {
      // Shares its one chance with the frame codes: after an expired frame this code ends the send
      // at once.
      if (reprepare_left) {
        reprepare_left = false;
        continue;
      }
      return refusal(code, kUpdateOndrel);
    }
    // The key is loaded once more and the whole round repeated, because the old signature belongs
    // to the old key. A second such answer ends the send.
    if (code == "chat_key_missing") {
      if (!reload_left) return refusal(code, kKeyMissing);
      reload_left = false;
      auto again = port.load_chat_key();
      if (!again) return refusal("chat_key_unavailable", again.error());
      key = std::move(again);
      continue;
    }
    // The local key is removed first, so that the next load makes a new one. The message is not
    // sent again here, since the new key has to be connected first; if the removal fails, that
    // error is reported instead.
    if (code == "chat_key_cleared") {
      if (auto cleared = port.clear_chat_key(); !cleared) return refusal("chat_key_unavailable", cleared.error());
      return refusal(code, kKeyCleared);
    }
    if (code == "chat_key_bound") return refusal(code, kKeyBound);
    if (code == "signature_invalid") return refusal(code, kKeyMismatch);
    if (code == "client_msg_id_reused") return refusal(code, kIdReused);
    // Success and all codes without a case of their own go back as they are.
    return result;
  }
}

// ---- the real collaborators

bool CompanionMessageService::offers_signed_messages(std::string_view kind) {
  return offers_chat_prepare(kind == "bus" ? 2 : 0);
}

ServiceReply CompanionMessageService::post_route(std::string_view route_kind, const Json& body) {
  Headers extra;
  // Only the prepare request carries the app key header. Without a launch key it goes out with no
  // header, and an app_only answer gets its own sentence in send_message_signed.
  if (route_kind == "chat.prepare")
    if (auto k = launch_key()) extra.emplace_back("x-ondrel-app-key", *k);
  // The service was there when asked: a socket that now takes no connection
  // is a broken exchange, not an older service.
  return service_post_kind(route_kind, body, extra, kPostReadLimit, Unreachable::Failed);
}

// None when the status has no instance id in text form; send_message_signed then reports that the
// computer is not connected.
std::optional<std::string> CompanionMessageService::current_instance_id() {
  Json status = cloud_status_view(std::nullopt, false);
  auto it = status.find("instance_id");
  if (it == status.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<DeviceKey, std::string> KeyringChatKeyPort::load_chat_key() { return ensure_chat_key(); }

void KeyringChatKeyPort::note_signed(std::string_view key_id, std::string_view kind, std::string_view client_msg_id) {
  note_chat_key_signed(app_data_dir(), key_id, kind, client_msg_id);
}

std::expected<void, std::string> KeyringChatKeyPort::clear_chat_key() {
  // Only a failure is passed on. Finding no key to remove also counts as cleared, so the yes or no
  // is dropped.
  TRY(forget_chat_key());
  return {};
}

void install_message_signers() {
  // Captures nothing and builds the service and the port anew for each message, so both hooks can
  // hold a copy for as long as they like. Chat passes its own kind along, while the bus hook fixes
  // it.
  auto send = [](std::string_view kind, const Json& fields) {
    CompanionMessageService service;
    KeyringChatKeyPort port;
    return send_message_signed(service, port, kind, fields);
  };
  set_chat_signer([send](const std::string& kind, const Json& body) { return send(kind, body); });
  bus::set_message_signer([send](const Json& record) { return send("bus", record); });
}

}  // namespace ondrel::device_keys

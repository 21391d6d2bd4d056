// The person's messages as Claude's user turns: one turn at a time, in the
// order written; what is written while a turn runs waits for its end.
#include <cstring>
#include <filesystem>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/claude_stream/stream_session.hpp"

namespace ondrel::claude_stream {

namespace {

constexpr std::size_t kImageBytes = 20u << 20;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The picture type a file's name tells, or empty for other files.
std::string image_type(const std::string& path) {
  std::string ext = text::ascii_lower(std::filesystem::path(path).extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return {};
}

}  // namespace

std::expected<Json, std::string> message_content(const std::string& text, const std::vector<std::string>& files) {
  if (files.empty()) return Json(text);
  Json blocks = Json::array();
  Json first = Json::object();
  first["type"] = "text";
  first["text"] = text;
  blocks.push_back(std::move(first));
  std::vector<std::string> by_location;
  for (const auto& path : files) {
    std::string type = image_type(path);
    if (type.empty()) {
      by_location.push_back(path);
      continue;
    }
    // The person's own file: a link they made is followed.
    auto bytes = read_file(path, kImageBytes + 1);
    if (!bytes) return std::unexpected(path + " could not be read: " + std::strerror(bytes.error()) + ".");
    if (bytes->size() > kImageBytes) return std::unexpected(path + " is larger than 20 MB, so it was not attached.");
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = type;
    source["data"] = base64(*bytes);
    Json image = Json::object();
    image["type"] = "image";
    image["source"] = std::move(source);
    blocks.push_back(std::move(image));
  }
  if (!by_location.empty()) {
    std::string list = "Attached files:";
    for (const auto& p : by_location) list += "\n" + p;
    Json last = Json::object();
    last["type"] = "text";
    last["text"] = list;
    blocks.push_back(std::move(last));
  }
  return blocks;
}

std::expected<void, std::string> queue_or_send_user_message(const SessionPtr& s, const std::string& text,
                                                            const std::vector<std::string>& files) {
  auto content = TRY(message_content(text, files));
  std::optional<WaitingMessage> send_now;
  {
    std::lock_guard lock(s->waiting_mu);
    if (s->turn_running.load()) {
      s->waiting_messages.push_back({text, std::move(content)});
    } else {
      s->waiting_messages.push_back({text, std::move(content)});
      send_now = std::move(s->waiting_messages.front());
      s->waiting_messages.pop_front();
      s->turn_running.store(true);
    }
  }
  if (!send_now) {
    emit_stream_event(*s, events::notice("queued", "Sent once Claude finishes the current turn."));
    return {};
  }
  return send_user_turn(*s, send_now->text, send_now->content);
}

std::expected<void, std::string> send_user_turn(StreamSession& s, const std::string& text, const Json& content) {
  s.limit_reported.store(false);
  emit_stream_event(s, events::turn_start(text));
  std::string sid;
  {
    std::lock_guard lock(s.sid_mu);
    sid = s.claude_session_id.value_or("");
  }
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = content;
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = sid;
  auto written = write_stream_line(s, line);
  if (!written) {
    drop_queued_messages(s);
    s.turn_running.store(false);
    return written;
  }
  return {};
}

void drop_queued_messages(StreamSession& s) {
  std::size_t n = 0;
  {
    std::lock_guard lock(s.waiting_mu);
    n = s.waiting_messages.size();
    s.waiting_messages.clear();
  }
  if (n > 0)
    emit_stream_event(s, events::notice("error",
                                        std::to_string(n) + " waiting message(s) were not sent: Claude has ended."));
}

}  // namespace ondrel::claude_stream

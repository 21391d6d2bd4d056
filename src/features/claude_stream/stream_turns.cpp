// The person's messages as Claude's user turns: one turn at a time, in the
// order written; what is written while a turn runs waits for its end.
#include "base/failure.hpp"
#include "features/chat_files/prompt_blocks.hpp"
#include "features/claude_stream/stream_session.hpp"

namespace ondrel::claude_stream {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which is how linked_path
// tells an escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path a file link names: its address less "file://", with the
// escaped bytes written out again.
std::string linked_path(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  std::string out;
  out.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the text: in "a%2" the sign is at 1, 3 < 3 fails, and it is
    // copied as it stands. "%20" gives 2 * 16 + 0 = 32, a space.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int hi = hex_value(uri[i + 1]);
      const int lo = hex_value(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // The loop's own step passes the third character. A decoded byte is not looked at again,
        // so "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += uri[i];
  }
  return out;
}

// A missing member and one that is not a string both give empty text, so neither makes the read
// throw.
std::string text_of(const Json& block, const char* key) {
  auto it = block.find(key);
  return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<Json, std::string> message_content(const std::string& text, const std::vector<std::string>& files) {
  if (files.empty()) return Json(text);
  const Json described = TRY(describe_chat_attachment(text, files, true));
  Json blocks = Json::array();
  std::vector<std::string> by_location;
  for (const auto& block : described) {
    const std::string type = text_of(block, "type");
    if (type == "text") {
      blocks.push_back(block);
    } else if (type == "image") {
      Json source = Json::object();
      source["type"] = "base64";
      source["media_type"] = text_of(block, "mimeType");
      source["data"] = text_of(block, "data");
      Json image = Json::object();
      image["type"] = "image";
      image["source"] = std::move(source);
      blocks.push_back(std::move(image));
    } else {
      by_location.push_back(linked_path(text_of(block, "uri")));
    }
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
  // Built before the lock and before any state changes, so attachments that cannot be described
  // leave the queue and the turn as they were.
  auto content = TRY(message_content(text, files));
  std::optional<WaitingMessage> send_now;
  {
    std::lock_guard lock(s->waiting_mu);
    // The check and the change of state share one lock, so two messages written at once cannot
    // both start a turn.
    if (s->turn_running.load()) {
      s->waiting_messages.push_back({text, std::move(content)});
    } else {
      s->waiting_messages.push_back({text, std::move(content)});
      // Going through the queue keeps the order: if A is still waiting when B is written, A is
      // sent now and B waits.
      send_now = std::move(s->waiting_messages.front());
      s->waiting_messages.pop_front();
      s->turn_running.store(true);
    }
  }
  if (!send_now) {
    emit_stream_event(*s, events::notice("queued", "Sent once Claude finishes the current turn."));
    return {};
  }
  // Called after waiting_mu is released, because a failed send goes on to drop_queued_messages,
  // which locks it again.
  return send_user_turn(*s, send_now->text, send_now->content);
}

std::expected<void, std::string> send_user_turn(StreamSession& s, const std::string& text, const Json& content) {
  s.limit_reported.store(false);
  // Announced before the write, so the turn's start precedes whatever Claude answers.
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
    // Without clearing turn_running after a failed write, later messages would be queued behind a
    // turn that never began.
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
  // Reported once the lock is released, so the sink does not run under waiting_mu; an empty queue
  // reports nothing.
  if (n > 0)
    emit_stream_event(s, events::notice("error",
                                        std::to_string(n) + " waiting message(s) were not sent: Claude has ended."));
}

}  // namespace ondrel::claude_stream

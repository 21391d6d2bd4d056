#include "features/queen/round_trip.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app_api/app_handle.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

using Reply = std::expected<Json, std::string>;

// One answer, handed from the command thread to the waiting request.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;
};

struct Pending {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<ReplySlot>> waiting;
};

Pending& pending() {
  static Pending p;
  return p;
}

std::atomic<uint64_t> next_id{1};

void forget(uint64_t id) {
  std::lock_guard lk(pending().mu);
  pending().waiting.erase(id);
}

// MAX_MCP_OUTPUT_TOKENS as a whole number above 0 ("+" allowed, blanks
// around it ignored).
std::optional<uint64_t> max_output_tokens() {
  auto raw = text::env_text("MAX_MCP_OUTPUT_TOKENS");
  if (!raw) return std::nullopt;
  std::string_view t = text::trim(*raw);
  if (t.starts_with('+')) t.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::expected<Json, Failure> ask_ui_and_wait(AppHandle& app, const EventSpec& event, Json payload,
                                             std::chrono::milliseconds limit) {
  const uint64_t id = next_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lk(pending().mu);
    pending().waiting.emplace(id, slot);
  }
  payload["id"] = id;
  app.emit_json(event, payload);
  std::unique_lock lk(slot->mu);
  if (!slot->cv.wait_for(lk, limit, [&] { return slot->reply.has_value(); })) {
    lk.unlock();
    forget(id);
    // A reply may have landed between the time-out and the removal.
    std::lock_guard again(slot->mu);
    if (slot->reply) return std::move(*slot->reply);
    return std::unexpected(Failure(ErrorCode::timed_out, "The app did not answer in time."));
  }
  return std::move(*slot->reply);
}

void queen_reply(uint64_t id, Json result, std::optional<std::string> error) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lk(pending().mu);
    auto it = pending().waiting.find(id);
    if (it == pending().waiting.end()) return;
    slot = std::move(it->second);
    pending().waiting.erase(it);
  }
  std::lock_guard lk(slot->mu);
  if (error) slot->reply = std::unexpected(std::move(*error));
  else slot->reply = std::move(result);
  slot->cv.notify_all();
}

size_t pending_request_count() {
  std::lock_guard lk(pending().mu);
  return pending().waiting.size();
}

Json queen_tool_payload(std::string_view tool, Json args, const CallerRecord& caller) {
  if (tool == "cloud_session" || tool == "cloud_overview" || tool == "cloud_messages") {
    if (auto budget = max_output_tokens()) {
      if (args.is_null()) args = Json::object();
      if (args.is_object()) args["_max_tokens"] = *budget;
    }
  }
  Json p = Json::object();
  p["tool"] = std::string(tool);
  p["args"] = std::move(args);
  p["agent"] = caller.kind != CallerKind::queen;
  p["verified"] = caller_record_json(caller);
  if (caller.kind == CallerKind::queen) p["ws_session"] = caller.session;
  else if (caller.kind == CallerKind::worker) p["caller"] = caller.session;
  else if (caller.kind == CallerKind::lead) p["lead"] = true;
  return p;
}

Reply queen_tool_round_trip(AppHandle& app, std::string_view tool, Json args, const CallerRecord& caller,
                            std::chrono::milliseconds limit) {
  // Secret requests are a service of their own that this build lacks.
  if (tool == "cloud_request_secret")
    return std::unexpected(std::string("cloud_request_secret is not available in this build of the app."));
  return sentence_only(
      ask_ui_and_wait(app, events::queen_tool, queen_tool_payload(tool, std::move(args), caller), limit));
}

}  // namespace ondrel

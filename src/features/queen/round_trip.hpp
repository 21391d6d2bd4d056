// Asking the page and waiting for its answer: the core emits an event with
// a request id and blocks the asking thread until the page answers that id
// with the command `queen_reply`, or the time limit passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_api/events.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/queen/refusal_log.hpp"

namespace ondrel {

class AppHandle;

// Sets `id` as the payload's last key, emits the event and waits. The reply
// value, or the page's error text ("The app did not answer in time.", code
// timed_out, when the limit passes). `payload` is written in the entry's
// form already.
std::expected<Json, Failure> ask_ui_and_wait(AppHandle& app, const EventSpec& event, Json payload,
                                             std::chrono::milliseconds limit);

// The same for a payload record, whose `id` is set on the way.
template <Record P>
std::expected<Json, Failure> ask_ui_and_wait(AppHandle& app, const Event<P>& event, const P& payload,
                                             std::chrono::milliseconds limit) {
  return ask_ui_and_wait(app, static_cast<const EventSpec&>(event), write_record(payload), limit);
}

// Answers one waiting request: an error when `error` is set, else `result`.
// A reply for an unknown id (never issued, answered already, or given up)
// is dropped.
void queen_reply(uint64_t id, Json result, std::optional<std::string> error);

// Requests waiting for the page now.
size_t pending_request_count();

// The "queen-tool" payload for a call that the gate let through.
Json queen_tool_payload(std::string_view tool, Json args, const CallerRecord& caller);

// Hands the call to the page's executor and waits up to `limit` (600 s for
// the application).
std::expected<Json, std::string> queen_tool_round_trip(AppHandle& app, std::string_view tool, Json args,
                                                       const CallerRecord& caller,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(600));

}  // namespace ondrel

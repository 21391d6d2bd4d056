// Claude's output lines turned into agent events: messages and thoughts,
// tool calls and their results, to-do lists, modes, usage-limit notices and
// the end of each turn.
#include <cstdint>
#include <cstdio>

#include "features/agent_events/limit_texts.hpp"
#include "features/claude_stream/stream_session.hpp"

namespace ondrel::claude_stream {

namespace {

// Counted in bytes, not characters, which is why the cut goes through cut_utf8.
constexpr std::size_t kToolOutputBytes = 4000;

// Follows message.content and gives a pointer into the line, valid as long as the line is. Content
// that is a plain string rather than an array counts as no items, so such a line yields no events.
const Json* content_items(const Json& line) {
  const Json* message = member(line, "message");
  if (!message) return nullptr;
  const Json* content = member(*message, "content");
  return content && content->is_array() ? content : nullptr;
}

// Pairs a result with the call that assistant_events recorded in tool_names, since the result
// carries only the id and not the name. Taking the entry out means that a second result for the
// same id, or one for an unknown id, gives nothing. The caller holds tools_mu.
std::optional<Json> tool_end_from_result(StreamSession& s, const Json& item) {
  std::string id = text_field(item, "tool_use_id");
  auto it = s.tool_names.find(id);
  if (it == s.tool_names.end()) return std::nullopt;
  std::string name = it->second;
  s.tool_names.erase(it);
  if (name == "TodoWrite" || name == "AskUserQuestion") return std::nullopt;
  const Json* is_error = member(item, "is_error");
  // Only a literal true marks a failure; a missing or non-boolean is_error counts as success.
  const bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
  std::optional<std::string> output;
  if (const Json* content = member(item, "content")) {
    if (content->is_array()) {
      std::string joined;
      // Tracks whether a part was seen, not whether joined has text, so an empty first part keeps
      // its line break: "" and "b" give "\nb".
      bool any = false;
      for (const auto& part : *content) {
        if (text_field(part, "type") != "text") continue;
        const Json* t = member(part, "text");
        if (!t || !t->is_string()) continue;
        if (any) joined += '\n';
        joined += t->get<std::string>();
        any = true;
      }
      if (any) output = std::move(joined);
    } else if (content->is_string()) {
      output = content->get<std::string>();
    }
  }
  if (output) {
    if (output->empty()) output.reset();
    else *output = cut_utf8(*output, kToolOutputBytes);
  }
  return events::tool_end(id, name, ok, output);
}

// Runs with tools_mu held, because it writes tool_names. A line with an error kind becomes one
// classified event, and its items are then not shown as messages or tool calls as well.
std::vector<Json> assistant_events(StreamSession& s, const Json& line, const std::string& provider) {
  std::vector<Json> out;
  const Json* items = content_items(line);
  std::string error_kind = text_field(line, "error");
  if (!error_kind.empty()) {
    std::string text;
    bool any = false;
    if (items)
      for (const auto& item : *items) {
        const Json* t = member(item, "text");
        if (!t || !t->is_string()) continue;
        if (any) text += '\n';
        text += t->get<std::string>();
        any = true;
      }
    if (text.empty()) text = error_kind;
    out.push_back(classify_stream_error(error_kind, text, provider));
    return out;
  }
  if (!items) return out;
  for (const auto& item : *items) {
    std::string type = text_field(item, "type");
    if (type == "thinking") {
      std::string t = text_field(item, "thinking");
      if (!t.empty()) out.push_back(events::message(t, true));
    } else if (type == "text") {
      std::string t = text_field(item, "text");
      if (!t.empty()) out.push_back(events::message(t, false));
    } else if (type == "tool_use") {
      std::string name = text_field(item, "name");
      std::optional<std::string> id = nonempty_text_field(item, "id");
      const Json* input_found = member(item, "input");
      Json input = input_found ? *input_found : Json(nullptr);
      // A call without an id is kept under the empty key, where a result without tool_use_id finds
      // it. The next such call takes its place.
      s.tool_names[id.value_or("")] = name;
      const Json* todos = name == "TodoWrite" ? member(input, "todos") : nullptr;
      if (todos && todos->is_array()) {
        Json entries = Json::array();
        for (const auto& todo : *todos) {
          Json entry = Json::object();
          entry["content"] = text_field(todo, "content");
          entry["status"] = text_field(todo, "status");
          entries.push_back(std::move(entry));
        }
        out.push_back(events::plan(entries));
      } else if (name != "AskUserQuestion") {
        out.push_back(events::tool_start(id, name, input));
      }
    }
  }
  return out;
}

// A status other than the two tested gives no event. The reset text brings its own leading space,
// so without a reset time the sentence still closes properly, as in "is reached."
std::vector<Json> rate_limit_events(const Json& line, const std::string& provider) {
  const Json* info = member(line, "rate_limit_info");
  if (!info) return {};
  const Json* resets = member(*info, "resetsAt");
  std::string reset = resets ? reset_text(*resets) : std::string();
  std::string status = text_field(*info, "status");
  if (status == "allowed_warning")
    return {events::notice("limit_warning", "Claude's usage limit is close" + reset + ".")};
  if (status == "rejected") return {events::limit(provider, "Claude's usage limit is reached" + reset + ".")};
  return {};
}

void end_turn(const SessionPtr& s, const Json& line) {
  // Reads and clears the flag in one step, so a limit shown in this turn does not silence one in
  // the next.
  const bool limit_shown = s->limit_reported.exchange(false);
  const Json* is_error = member(line, "is_error");
  std::string subtype = text_field(line, "subtype");
  // Matches the prefix, so any subtype that begins with "error" counts as failed even without
  // is_error. An empty subtype simply compares unequal.
  const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) ||
                      subtype.compare(0, 5, "error") == 0;
  std::vector<Json> out;
  if (!failed) {
    std::string reason = text_field(line, "stop_reason");
    out.push_back(events::turn_end(reason.empty() ? std::string("end_turn") : reason));
  } else {
    std::string message = text_field(line, "result");
    if (message.empty())
      if (const Json* errors = member(line, "errors"); errors && errors->is_array()) {
        bool any = false;
        for (const auto& e : *errors) {
          if (!e.is_string()) continue;
          if (any) message += '\n';
          message += e.get<std::string>();
          any = true;
        }
      }
    // The message comes from "result", then from the joined "errors", and from the subtype only
    // when both are empty.
    if (message.empty()) message = subtype;
    Json classified = classify_stream_error("", message, agent_events::agent_provider_name(s->agent));
    std::string type = classified["type"].get<std::string>();
    std::string label = type == "limit" ? "limit" : type == "access" ? "access" : "error";
    // If an earlier line of the turn already announced the limit or the refused access, it is not
    // announced again and only the end of the turn goes out.
    if (!limit_shown) {
      out.push_back(std::move(classified));
      out.push_back(events::turn_end(label));
    } else {
      out.push_back(events::turn_end(std::string("limit")));
    }
  }
  for (auto& e : out) emit_stream_event(*s, std::move(e));
  {
    std::lock_guard lock(s->prompts_mu);
    s->pending_prompts.clear();
  }
  // After an interrupt the waiting messages stay in the queue instead of starting a new turn
  // straight away.
  const bool stopped = s->stop_requested.exchange(false);
  std::optional<WaitingMessage> next;
  {
    // The look at the queue and the clearing of turn_running share one lock, so a message added
    // under waiting_mu cannot slip in between and be left without a sender. When a message is
    // taken, turn_running stays true for the turn to come.
    std::lock_guard lock(s->waiting_mu);
    if (!stopped && !s->waiting_messages.empty()) {
      next = std::move(s->waiting_messages.front());
      s->waiting_messages.pop_front();
    } else {
      s->turn_running.store(false);
    }
  }
  if (!next) return;
  // Sending gets its own thread because this one reads Claude's output: blocked on a full input
  // pipe, it would stop draining the output. The message is copied, so that *next is still whole
  // if the thread cannot start.
  auto send = [s, message = *next] {
    if (auto sent = send_user_turn(*s, message.text, message.content); !sent)
      emit_stream_event(*s, events::notice("error", sent.error()));
  };
  if (!run_detached("claude-send-" + s->id, send)) {
    // Without a thread the message cannot be sent now: it goes back to the
    // front of the queue, the session leaves the running state so that the
    // next message written sends it, and the person is told so.
    {
      std::lock_guard lock(s->waiting_mu);
      s->waiting_messages.push_front(std::move(*next));
      s->turn_running.store(false);
    }
    emit_stream_event(*s, events::notice("error",
                                         "The waiting message was not sent: the system could not start a "
                                         "thread for it. It goes out with your next message."));
  }
}

}  // namespace

// Gives text to append directly to a sentence, or nothing when the value is not an integer or lies
// beyond the signed 64-bit range. For example 1700000000 gives " (resets 2023-11-14 22:13 UTC)".
std::string reset_text(const Json& resets_at) {
  if (!resets_at.is_number_integer()) return {};
  std::int64_t secs;
  if (resets_at.is_number_unsigned()) {
    auto u = resets_at.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return {};
    secs = static_cast<std::int64_t>(u);
  } else {
    secs = resets_at.get<std::int64_t>();
  }
  std::int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero, so a time before 1970 needs moving to the day before: -1 gives
  // day 0 and remainder -1, corrected to day -1 and 86399 seconds.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days since 1970-01-01 to a proleptic Gregorian date.
  std::int64_t z = days + 719468;
  // An era is 400 years or 146097 days, and the subtraction makes the division round down for
  // negative z. For 1700000000, days is 19675, z is 739143, era 5, doe 8658 and yoe 23, hence y
  // 2023.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the end of the year. In the same example
  // doy is 258, mp 8, d 14 and m 11.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
  // At least four digits for the year itself: a sign does not count toward the width.
  char buf[96];
  std::snprintf(buf, sizeof buf, " (resets %s%04lld-%02lld-%02lld %02lld:%02lld UTC)", y < 0 ? "-" : "",
                static_cast<long long>(y < 0 ? -y : y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60));
  return buf;
}

// Called on the reader thread, one line at a time. Control lines and results leave early, before
// the session id is recorded and without tools_mu.
void handle_stream_line(const SessionPtr& s, const Json& line) {
  std::string type = text_field(line, "type");
  if (type == "control_request") return handle_control_request(s, line);
  if (type == "control_response") return handle_control_response(*s, line);
  if (type == "control_cancel_request") return handle_control_cancel(*s, line);
  if (type == "result") return end_turn(s, line);

  if (std::string sid = text_field(line, "session_id"); !sid.empty()) {
    std::lock_guard lock(s->sid_mu);
    if (s->claude_session_id != sid) s->claude_session_id = sid;
  }
  const std::string provider = agent_events::agent_provider_name(s->agent);
  std::vector<Json> out;
  {
    // Events are gathered under the lock and emitted after it is released, so the sink never runs
    // while tools_mu is held here.
    std::lock_guard lock(s->tools_mu);
    if (type == "user") {
      if (const Json* items = content_items(line))
        for (const auto& item : *items)
          if (text_field(item, "type") == "tool_result")
            if (auto e = tool_end_from_result(*s, item)) out.push_back(std::move(*e));
    } else if (type == "assistant") {
      out = assistant_events(*s, line, provider);
    } else if (type == "rate_limit_event") {
      out = rate_limit_events(line, provider);
    } else if (type == "system") {
      std::string mode = text_field(line, "permissionMode");
      if (text_field(line, "subtype") == "init" && !mode.empty()) out.push_back(events::mode(mode));
    }
  }
  for (auto& e : out) {
    std::string t = e["type"].get<std::string>();
    if (t == "mode") set_stream_mode_record(*s, e["id"].get<std::string>());
    // Raised for end_turn, which would otherwise report the same limit again from the result line.
    if (t == "limit" || t == "access") s->limit_reported.store(true);
    emit_stream_event(*s, std::move(e));
  }
}

}  // namespace ondrel::claude_stream

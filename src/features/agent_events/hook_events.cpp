/*
 * Turns one hook post into at most one envelope: hook_to_agent_event has event_for pick the inner
 * event by "hook_event_name", then wraps it with the session ids and the whole post. The builders
 * read the post through text_at, filled_text and value_at, which give an empty text, none or null
 * for a missing or mistyped key, so a builder needs no checks of its own. The two predicates at
 * the end stand beside that path: one judges a raw post, the other a finished envelope. Nothing is
 * kept between calls.
 */
#include "features/agent_events/hook_events.hpp"

#include <string>
#include <string_view>

#include "features/agent_events/limit_texts.hpp"

namespace ondrel::agent_events {

namespace {

// The text at `key`, or "" when it is missing or not a text.
std::string text_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text at `key` when it is a non-empty text.
std::optional<std::string> filled_text(const Json& obj, std::string_view key) {
  // Folds a missing key, a mistyped value and an empty text into one case, so callers can fall
  // back or write null with a single test.
  auto t = text_at(obj, key);
  if (t.empty()) return std::nullopt;
  return t;
}

// Gives a copy of the value. A key that holds null and a key that is missing look the same to the
// caller.
Json value_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// Shared by three hooks that close a tool call: success passes a null output, failure the error
// text, and a denial the fixed text "denied" with ok false.
Json tool_end(const Json& post, bool ok, Json output) {
  return Json{{"type", "tool_end"},
              {"id", text_or_null(filled_text(post, "tool_use_id"))},
              {"name", text_at(post, "tool_name")},
              {"ok", ok},
              {"output", std::move(output)}};
}

// The first question of AskUserQuestion's "questions" as a question event.
Json question_event(const Json& post, const Json& questions) {
  // Calling front() on an empty array is undefined, so an empty list stands in as null; the event
  // then has an empty text and no options.
  Json first = questions.empty() ? Json(nullptr) : questions.front();
  Json labels = Json::array();
  Json options = value_at(first, "options");
  // An option without a text label still adds "", so a label's position matches its option's
  // position in the post.
  if (options.is_array())
    for (const auto& o : options) labels.push_back(text_at(o, "label"));
  return Json{{"type", "question"},
              {"request_id", text_or_null(filled_text(post, "tool_use_id"))},
              {"text", text_at(first, "question")},
              {"options", std::move(labels)},
              {"questions", questions}};
}

Json permission_event(const Json& post) {
  Json input = value_at(post, "tool_input");
  std::string detail;
  // The first non-empty of these keys wins, and "pattern" counts only when none of them is filled:
  // an input with file_path "a.txt" and pattern "x" shows "a.txt". With none of the four the
  // detail stays empty, and the event still carries the whole input.
  for (auto key : {"command", "file_path", "url"})
    if (auto t = filled_text(input, key)) {
      detail = *t;
      break;
    }
  if (detail.empty()) detail = text_at(input, "pattern");
  return Json{{"type", "needs_permission"},
              {"request_id", text_or_null(filled_text(post, "tool_use_id"))},
              {"tool", text_at(post, "tool_name")},
              {"detail", detail},
              {"input", input},
              {"options", Json::array()}};
}

// A failed turn: a lost sign-in or a billing problem (access), a reached
// usage limit (limit), or any other failure (error).
Json stop_failure_event(const Json& post) {
  // The kind comes from the first of three keys that holds a non-empty text; with none it is "",
  // which is handled below like "unknown".
  auto kind = filled_text(post, "error");
  if (!kind) kind = filled_text(post, "error_type");
  if (!kind) kind = filled_text(post, "reason");
  const std::string error_kind = kind.value_or("");
  const auto last = filled_text(post, "last_assistant_message");
  const auto details = filled_text(post, "error_details");
  const std::string provider = agent_provider_name("claude");

  // The message falls back from the last assistant message to the error details and then to the
  // bare kind.
  auto access = [&](std::string reason) {
    return Json{{"type", "access"},
                {"provider", provider},
                {"reason", std::move(reason)},
                {"message", last.value_or(details.value_or(error_kind))}};
  };
  auto limit = [&] {
    // The last assistant message is shown only if it reads as a limit itself. With last "Done."
    // and details "Usage limit reached", the details become the message.
    std::string message = last && match_usage_limit(*last) ? *last : details.value_or(error_kind);
    return Json{{"type", "limit"}, {"provider", provider}, {"message", std::move(message)}};
  };
  // True when either text passes the test; a missing text counts as no match.
  auto reads = [&](bool (*test)(std::string_view)) { return (last && test(*last)) || (details && test(*details)); };

  if (error_kind == "authentication_error" || error_kind == "authentication_failed") return access("signed_out");
  if (error_kind == "billing_error") return access("billing");
  // An exhausted balance can arrive under this kind too: "Your credit balance is too low" makes it
  // a billing access event, not a limit.
  if (error_kind == "rate_limit") return reads(match_billing) ? access("billing") : limit();
  // Only these vague kinds are judged by their texts. Any other kind not handled above goes
  // straight to the error event, whatever its texts say.
  if (error_kind.empty() || error_kind == "unknown" || error_kind == "invalid_request") {
    // Sign-in and billing are tested before the limit, so a text that matches both becomes an
    // access event. The last message is asked before the details, and its reason wins if the two
    // differ.
    if (last)
      if (auto reason = match_auth_failure(*last)) return access(*reason);
    if (details)
      if (auto reason = match_auth_failure(*details)) return access(*reason);
    // An "invalid_request" can still become an access event above, but limit wording in its texts
    // does not make it a limit.
    if (error_kind != "invalid_request" && reads(match_usage_limit)) return limit();
  }
  return Json{{"type", "error"}, {"message", error_kind}};
}

// Hook names are compared exactly, and a name outside this list gives none, which the caller
// passes on as no envelope.
std::optional<Json> event_for(const Json& post) {
  const std::string name = text_at(post, "hook_event_name");
  const std::string tool = text_at(post, "tool_name");
  if (name == "SessionStart")
    return Json{{"type", "session_start"}, {"agent_session_id", text_or_null(filled_text(post, "session_id"))}};
  if (name == "UserPromptSubmit") return Json{{"type", "turn_start"}, {"prompt", text_at(post, "prompt")}};
  if (name == "PreToolUse") {
    Json input = value_at(post, "tool_input");
    Json questions = value_at(input, "questions");
    // Without an array of questions the tool is reported as an ordinary tool start. The questions
    // are a copy, so moving the input into that event is fine.
    if (tool == "AskUserQuestion" && questions.is_array()) return question_event(post, questions);
    return Json{{"type", "tool_start"},
                {"id", text_or_null(filled_text(post, "tool_use_id"))},
                {"name", tool},
                {"title", nullptr},
                {"input", std::move(input)}};
  }
  if (name == "PostToolUse") return tool_end(post, true, nullptr);
  if (name == "PostToolUseFailure") return tool_end(post, false, text_or_null(filled_text(post, "error")));
  if (name == "PermissionDenied") return tool_end(post, false, "denied");
  if (name == "PermissionRequest") return permission_event(post);
  if (name == "Notification")
    return Json{
        {"type", "notice"}, {"kind", text_at(post, "notification_type")}, {"message", text_at(post, "message")}};
  if (name == "SubagentStart") return Json{{"type", "notice"}, {"kind", "subagent_start"}, {"message", ""}};
  if (name == "SubagentStop") return Json{{"type", "notice"}, {"kind", "subagent_stop"}, {"message", ""}};
  if (name == "Stop")
    return Json{{"type", "turn_end"},
                {"summary", text_or_null(filled_text(post, "last_assistant_message"))},
                {"stop_reason", nullptr}};
  if (name == "StopFailure") return stop_failure_event(post);
  if (name == "SessionEnd") return Json{{"type", "exit"}, {"reason", text_or_null(filled_text(post, "reason"))}};
  return std::nullopt;
}

// Tells by the kinds event_for gives to SubagentStart and SubagentStop; a null event reads as an
// empty type and is no notice.
bool is_subagent_notice(const Json& event) {
  if (text_at(event, "type") != "notice") return false;
  auto kind = text_at(event, "kind");
  return kind == "subagent_start" || kind == "subagent_stop";
}

}  // namespace

std::optional<Json> hook_to_agent_event(const Json& post) {
  // The event is built before the envelope, so an unknown hook costs no copy of the post for
  // "raw".
  auto event = event_for(post);
  if (!event) return std::nullopt;
  return Json{{"ws_session", text_at(post, "ws_session")},
              {"agent_session_id", text_or_null(filled_text(post, "session_id"))},
              {"agent", "claude"},
              {"driver", "claude-pty"},
              {"event", std::move(*event)},
              {"raw", post}};
}

bool is_review_shell_post(const Json& post) {
  auto name = text_at(post, "hook_event_name");
  if (name != "PreToolUse" && name != "PostToolUse" && name != "PermissionDenied" && name != "PostToolUseFailure")
    return false;
  std::string tool = text_at(post, "tool_name");
  // Cuts after the last "__", so "mcp__ondrel__ctx_shell" becomes "ctx_shell", while a name
  // without "__", such as "Bash", stays whole.
  if (auto cut = tool.rfind("__"); cut != std::string::npos) tool = tool.substr(cut + 2);
  if (tool != "Bash" && tool != "shell" && tool != "execute" && tool != "ctx_shell" && tool != "ctx_execute")
    return false;
  return !text_at(post, "ws_session").empty() && !text_at(post, "cwd").empty();
}

// With no live stream everything passes. With one, an envelope without an "event" reads as null
// and is held back.
bool passes_stream_filter(const Json& envelope, bool stream_alive) {
  return !stream_alive || is_subagent_notice(value_at(envelope, "event"));
}

}  // namespace ondrel::agent_events

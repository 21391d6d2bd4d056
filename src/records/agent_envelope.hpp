// The envelope in which an agent event reaches the interface ("agent-event"),
// and an error report from the interface (`crash_report_send`).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/record.hpp"

namespace ondrel {

// An agent event as JSON in the contract's form: read from an object (or an
// array of the type and the fields in order) whose `type` names one of the
// sixteen cases, its fields checked, and kept with the keys in the case's
// order, absent optional fields as null (a tool end's app and result are
// left out) and unknown keys dropped.
struct AgentEventJson {
  Json value;

  static constexpr std::array<std::string_view, 16> kTypes{
      "session_start", "turn_start", "message", "tool_start", "tool_end", "needs_permission", "question", "plan",
      "mode",          "turn_end",   "error",   "limit",      "access",   "notice",           "status",   "exit"};

  static std::expected<AgentEventJson, std::string> read(const Json& v);
  // Its TypeScript type for the page's contracts: the case and its fields.
  static std::string ts_type() {
    std::string out = "{ type: ";
    for (std::size_t i = 0; i < kTypes.size(); ++i) out += (i ? " | \"" : "\"") + std::string(kTypes[i]) + "\"";
    return out + "; [key: string]: unknown }";
  }
};

void to_json(Json& out, const AgentEventJson& event);

struct AgentEnvelope {
  std::string ws_session;
  std::optional<std::string> agent_session_id;
  std::string agent;
  std::string driver;
  AgentEventJson event;
  std::optional<Json> raw;

  static constexpr std::string_view record_name = "AgentEnvelope";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    return std::tuple{
        required("ws_session", &AgentEnvelope::ws_session), field("agent_session_id", &AgentEnvelope::agent_session_id),
        required("agent", &AgentEnvelope::agent),           required("driver", &AgentEnvelope::driver),
        required("event", &AgentEnvelope::event),           field("raw", &AgentEnvelope::raw)};
  }
};

// The "agent-event" check of the ACP client: an "agent-event" payload is
// read as an envelope and written back (unknown keys dropped, keys in order);
// one that does not read gives the line for standard error instead. Other
// event names pass unchanged.
struct CheckedEvent {
  std::optional<Json> payload;  // what to emit; none: emit nothing
  std::string diagnostic;       // set when the payload was dropped
};
CheckedEvent check_acp_event(std::string_view name, const Json& payload);

struct CrashIn {
  std::string kind;  // "error" or "rejection"
  std::string message;
  std::string stack;

  static constexpr std::string_view record_name = "CrashIn";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("kind", &CrashIn::kind), field("message", &CrashIn::message),
                      field("stack", &CrashIn::stack)};
  }
};

}  // namespace ondrel

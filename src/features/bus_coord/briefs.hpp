// The briefing a helper agent would get for a task: the companion tool's
// session tool "ctx_agent" asked through its service, or through
// `ondrel call` when the service cannot take it. Nothing is changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::bus_coord {

// A failure sentence when a tool's answer text reports one, else none.
std::optional<std::string> tool_text_error(std::string_view text);

// {action: "brief", message, priority?} for the tool.
Json brief_arguments(std::string_view task, std::optional<uint64_t> budget);

// The briefing: the way it was asked ("service" or "cli"), the tool's text
// and, when that text is JSON, its document (else null).
struct AgentBrief {
  std::string via;
  std::string text;
  Json pack;

  static constexpr std::string_view record_name = "AgentBrief";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("via", &AgentBrief::via), field("text", &AgentBrief::text),
                      field("pack", &AgentBrief::pack)};
  }
};

std::expected<AgentBrief, std::string> bus_agent_brief(const std::string& folder, const std::string& task,
                                                       std::optional<uint64_t> budget);
// {via, text, pack}, or one sentence.
std::expected<Json, std::string> bus_agent_brief_body(const std::string& folder, const std::string& task,
                                                      std::optional<uint64_t> budget);

}  // namespace ondrel::bus_coord

// The sub-agents of a Claude Code session: their description files and
// transcripts in the session's "subagents" folder, here or on a host, read
// into records the session list and the conversation's cards show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/session_data/host_copies.hpp"
#include "features/session_data/transcript.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::session_data {

struct SubagentSummary {
  int64_t started = 0;
  uint32_t steps = 0;
  std::optional<std::pair<std::string, std::string>> last_tool;
  std::optional<std::string> last_text;
};

struct SubagentRecord {
  std::string agent_id, tool_use_id;
  std::string description = "Subagent";
  std::string kind = "general-purpose";
  std::optional<std::string> model, effort;
  bool background = false, finished = false;
  uint64_t depth = 1;
  uint64_t started = 0, updated = 0;
  uint32_t steps = 0;
  std::optional<std::pair<std::string, std::string>> last_tool;
  std::optional<std::string> last_text;
  Json to_json() const;

  static constexpr std::string_view record_name = "SubagentRecord";
  static constexpr std::size_t array_min = 14;
  static constexpr auto fields() {
    using S = SubagentRecord;
    return std::tuple{required("agent_id", &S::agent_id),
                      required("tool_use_id", &S::tool_use_id),
                      required("description", &S::description),
                      required("kind", &S::kind),
                      required("model", &S::model),
                      required("effort", &S::effort),
                      required("background", &S::background),
                      required("finished", &S::finished),
                      required("depth", &S::depth),
                      required("started", &S::started),
                      required("updated", &S::updated),
                      required("steps", &S::steps),
                      required("last_tool", &S::last_tool),
                      required("last_text", &S::last_text)};
  }
};

// Milliseconds since 1970 of a transcript time stamp read by fixed byte
// positions ("2025-06-01T12:00:00.000Z"), taken as UTC.
int64_t timestamp_ms(std::string_view ts);

// Adds the complete lines of `text` to a summary.
void summarise_lines(SubagentSummary& s, std::string_view text);

std::optional<SubagentRecord> read_subagent_record(HostFileService& host_files, const HostArg& host,
                                                   const std::string& folder, const std::string& name);
std::optional<std::string> subagents_folder(HostFileService& host_files, const HostArg& host,
                                            const std::string& project, const std::string& conversation);
std::vector<SubagentRecord> list_subagents(HostFileService& host_files, const HostArg& host, const std::string& project,
                                           const std::string& conversation);
SharedView read_subagent_transcript(HostFileService& host_files, const HostArg& host, const std::string& project,
                                    const std::string& conversation, const std::string& agent_id, size_t limit);

void reset_subagent_cache_for_tests();

}  // namespace ondrel::session_data

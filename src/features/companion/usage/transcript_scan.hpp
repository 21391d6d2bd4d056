// What an agent's transcript (Claude Code's JSON lines) tells about the
// companion tool: its calls by class, results it kept out of the context,
// files read whole again and again, and commands failing in a row. Each
// file is read incrementally: a process-wide cache keeps the state reached
// and the offset read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct PendingToolCall {
  bool product_tool = false;
  std::optional<std::string> command;
};

struct RepeatMark {
  uint32_t count = 0;
  std::string ts;
};

struct ToolCallCounts {
  uint32_t reads = 0, searches = 0, shell = 0, recalls = 0, edits = 0, other = 0, kept_out = 0, all_calls = 0;
};

struct TranscriptToolScan {
  std::map<std::string, PendingToolCall> pending;
  std::map<std::string, RepeatMark> reads;
  std::map<std::string, RepeatMark> failing;
  uint64_t offset = 0;
  ToolCallCounts counts;
};

struct WasteItem {
  std::string kind;  // "reread" or "failing"
  std::string target;
  uint32_t count = 0;
  std::string ts;
  Json to_json() const;

  static constexpr std::string_view record_name = "WasteItem";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("kind", &WasteItem::kind), required("target", &WasteItem::target),
                      required("count", &WasteItem::count), required("ts", &WasteItem::ts)};
  }
};

struct TranscriptUsage {
  bool found = false;
  ToolCallCounts counts;
  std::vector<WasteItem> waste;
};

inline constexpr size_t kTranscriptLineLimit = 524288;

std::optional<TranscriptToolScan> scan_transcript_tools(const std::string& path, const std::string& cwd);
TranscriptUsage count_rereads(const std::string& path, const std::string& cwd);
// Greatest `ts` first, then (with `by_count`) greatest count; stable.
void sort_waste(std::vector<WasteItem>& items, bool by_count);

// Empties the scan cache (for tests).
void reset_transcript_scans_for_tests();

}  // namespace ondrel

// A project search by text, symbol or meaning: the request checked and
// turned into the companion tool's "ctx_search" arguments, the tool called
// through the local service or else its command line, its answer read into
// hits per file, and for text hits the lines around them fetched through
// "ctx_read". A search that a newer numbered search replaced ends with
// "superseded".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/search/reading.hpp"

namespace ondrel::search {

inline constexpr size_t kMaxQueryBytes = 500;
inline constexpr size_t kContextFiles = 30;
inline constexpr size_t kContextBatch = 6;

// The highest search number announced so far (never lowered).
std::atomic<uint64_t>& latest_search_seq();
// Raises it to `seq` when that is higher.
void announce_search(uint64_t seq);

std::string build_text_pattern(const std::string& query, bool regex, bool match_case, bool word);
// The tool's arguments for a mode and the options (members that are true
// turn a flag on; "include" is taken when it is short plain text), or
// "Unknown search mode.".
std::expected<Json, std::string> search_tool_arguments(const std::string& mode, const std::string& query,
                                                       const Json& opts);

struct ToolAnswer {
  std::string text;
  std::string via;  // "service" or "cli"
};
std::expected<ToolAnswer, std::string> call_search_tool(const std::string& tool, const Json& arguments,
                                                        const std::string& root);

std::vector<uint64_t> hit_line_numbers(const std::vector<Json>& hits);
// "lines:a-b,c-d" for the hits' lines with two lines around each.
std::string line_context_mode(std::vector<uint64_t> lines);
// Puts the lines the "ctx_read" answer holds around each hit.
void apply_line_context(std::vector<Json>& hits, std::string_view read_answer);
void add_line_context(const std::string& root, FileHits& group);

std::expected<Json, std::string> run_project_search(const std::string& cwd, const std::string& mode,
                                                    const std::string& query, const Json& opts, uint64_t seq);

}  // namespace ondrel::search

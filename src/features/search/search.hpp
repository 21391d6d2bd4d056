// A project search by text, symbol or meaning: the request checked and
// turned into the companion tool's "ctx_search" arguments, the tool called
// through the local service or else its command line, its answer read into
// hits per file, and for text hits the lines around them fetched through
// "ctx_read". A search that a newer numbered search replaced ends with
// "superseded".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/search/reading.hpp"
#include "records/record.hpp"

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

// One hit. Every hit has its line, text and scope (null when a text hit
// names none); symbol hits add their kind and snippet, meaning hits their
// kind, score (null when unreadable) and snippet, and text hits the lines
// around them once those were read.
struct SearchHit {
  uint64_t line = 0;
  std::string text;
  std::optional<std::string> scope;
  std::optional<std::string> kind;
  std::optional<std::optional<double>> score;
  std::optional<std::vector<std::string>> snippet;
  std::optional<std::vector<std::pair<uint64_t, std::string>>> before;
  std::optional<std::vector<std::pair<uint64_t, std::string>>> after;

  static constexpr std::string_view record_name = "SearchHit";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using M = SearchHit;
    constexpr Omit none = Omit::when_none;
    return std::tuple{required("line", &M::line),        required("text", &M::text),
                      required("scope", &M::scope),      field("kind", &M::kind, none),
                      field("score", &M::score, none),   field("snippet", &M::snippet, none),
                      field("before", &M::before, none), field("after", &M::after, none)};
  }
};

struct SearchFile {
  std::string path;
  std::vector<SearchHit> hits;

  static constexpr std::string_view record_name = "SearchFile";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("path", &SearchFile::path), required("hits", &SearchFile::hits)};
  }
};

struct SearchAnswer {
  Always<true> ok;
  std::string root;
  std::string mode;
  std::string via;  // "service" or "cli"
  uint64_t total = 0;
  std::vector<SearchFile> files;
  std::vector<std::string> notes;

  static constexpr std::string_view record_name = "SearchAnswer";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using M = SearchAnswer;
    return std::tuple{required("ok", &M::ok),      required("root", &M::root),   required("mode", &M::mode),
                      required("via", &M::via),    required("total", &M::total), required("files", &M::files),
                      required("notes", &M::notes)};
  }
};

// The record of a hit as the readers built it.
std::expected<SearchHit, std::string> search_hit_of(const Json& hit);

std::expected<SearchAnswer, std::string> run_project_search(const std::string& cwd, const std::string& mode,
                                                            const std::string& query, const Json& opts, uint64_t seq);

}  // namespace ondrel::search

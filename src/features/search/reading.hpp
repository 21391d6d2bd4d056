// The companion tool's search answers, plain text written for people and
// agents, read into hits grouped by file plus the short notes the answer
// carries besides them (hints, warnings, a missing index). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::search {

inline constexpr size_t kMaxNotes = 6;
inline constexpr size_t kNoteChars = 200;

struct FileHits {
  std::string path;
  std::vector<Json> hits;
};

struct SearchReading {
  std::vector<FileHits> files;
  std::vector<std::string> notes;
};

void add_hit(std::vector<FileHits>& files, const std::string& path, Json hit);
void add_search_note(std::vector<std::string>& notes, std::string_view line);
bool is_safe_relative_path(std::string_view p);
std::optional<std::pair<uint64_t, std::string>> parse_numbered_line(std::string_view line);
Json file_hits_to_json(const FileHits& group);

// `root` is the searched folder, to tell which split of a line names a file.
SearchReading read_text_answer(std::string_view answer, const std::string& root);
SearchReading read_symbol_answer(std::string_view answer);
SearchReading read_semantic_answer(std::string_view answer);

}  // namespace ondrel::search

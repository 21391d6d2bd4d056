// The changed files of a request with their diffs: from a unified git diff
// (GitHub, Gitea) or from GitLab's diff pages. At most 300 files and 3000
// kept lines per file; the counts still cover every line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::forges {

inline constexpr size_t kMaxDiffFiles = 300;
inline constexpr size_t kMaxDiffLines = 3000;

struct FileDiff {
  std::string path, old_path;
  std::string status = "modified";  // "added", "deleted", "renamed", "modified"
  uint64_t added = 0, deleted = 0;
  std::string diff;
  bool truncated = false, not_shown = false, generated = false;

  static constexpr std::string_view record_name = "FileDiff";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using F = FileDiff;
    return std::tuple{required("path", &F::path),
                      field("old_path", &F::old_path, Omit::when_empty),
                      required("status", &F::status),
                      required("added", &F::added),
                      required("deleted", &F::deleted),
                      required("diff", &F::diff),
                      field("truncated", &F::truncated, Omit::when_false),
                      field("not_shown", &F::not_shown, Omit::when_false),
                      field("generated", &F::generated, Omit::when_false)};
  }
};

Json to_json(const FileDiff& f);

std::vector<FileDiff> parse_unified_diff(std::string_view text);
std::vector<FileDiff> gitlab_diffs_to_files(const std::vector<Json>& pages);

}  // namespace ondrel::forges

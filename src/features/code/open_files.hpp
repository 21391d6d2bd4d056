// The status of the files the editor holds open, for its outside-change
// check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"
#include "records/record.hpp"

namespace ondrel::code {

inline constexpr size_t kStatMaxPaths = 200;

// The time and size come only with a regular file below the project.
struct OpenFileStat {
  std::string path;
  bool exists = false;
  std::optional<uint64_t> mtime_ms;
  std::optional<uint64_t> size;

  static constexpr std::string_view record_name = "OpenFileStat";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("path", &OpenFileStat::path), required("exists", &OpenFileStat::exists),
                      field("mtime_ms", &OpenFileStat::mtime_ms, Omit::when_none),
                      field("size", &OpenFileStat::size, Omit::when_none)};
  }
};

// One entry per requested path (the first 200).
std::expected<std::vector<OpenFileStat>, Failure> open_file_stats(HostFileService& host_files, const HostArg& host,
                                                                  std::string_view cwd,
                                                                  const std::vector<std::string>& paths);
// The same as JSON.
std::expected<Json, Failure> stat_open_files(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                             const std::vector<std::string>& paths);

}  // namespace ondrel::code

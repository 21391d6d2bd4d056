// The files a conversation changed: a preview read, opening them, their git
// diff since the conversation first touched them, and the changed files of a
// transcript's tail. Only paths a parsed transcript listed are served.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/desktop/attachments.hpp"
#include "features/session_data/host_copies.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::session_data {

inline constexpr std::string_view kNotListed = "not an artifact of a listed conversation";

// Reads and classifies a file for display, here or through the host.
std::expected<FileContent, std::string> read_file_for_view(HostFileService& host_files, const HostArg& host,
                                                           const std::string& path);

std::expected<FileContent, std::string> check_listed_artifact(HostFileService& host_files, const HostArg& host,
                                                              const std::string& path);
std::expected<void, Failure> open_listed_artifact(HostFileService& host_files, const HostArg& host,
                                                  const std::string& path, bool reveal);

// The diff of a listed file since `since` (or its uncommitted changes); none
// when there is nothing to compare.
std::expected<std::optional<std::string>, std::string> artifact_diff_text(HostFileService& host_files,
                                                                          const HostArg& host, const std::string& path,
                                                                          const std::optional<std::string>& since);
std::string new_file_diff(std::string_view name, std::string_view bytes);

struct TouchedFile {
  std::string path, ts;
  Json to_json() const { return write_record(*this); }

  static constexpr std::string_view record_name = "TouchedFile";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("path", &TouchedFile::path), required("ts", &TouchedFile::ts)};
  }
};
// The files the edit and write calls of a transcript's last 2 MiB changed.
std::vector<TouchedFile> transcript_tool_uses(const std::string& path, const std::string& project);

}  // namespace ondrel::session_data

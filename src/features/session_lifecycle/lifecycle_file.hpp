// "sessions-lifecycle.json": the interface's list of done and snoozed
// sessions, project clean-up rules and activity times, stored whole. The
// core checks only the document's outer shape and size.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::lifecycle {

inline constexpr size_t kLifecycleMaxBytes = 2097152;
inline constexpr const char* kLifecycleFileName = "sessions-lifecycle.json";

std::expected<void, std::string> check_lifecycle_text(std::string_view text);
std::expected<void, std::string> check_lifecycle_value(const Json& doc);

struct LifecycleFile {
  std::string json;                    // the file's text, or empty
  std::optional<std::string> damaged;  // where a file that failed the check now lies

  static constexpr std::string_view record_name = "LifecycleFile";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("json", &LifecycleFile::json), required("damaged", &LifecycleFile::damaged)};
  }
};

Json lifecycle_file_json(const LifecycleFile& f);

LifecycleFile lifecycle_load(const std::filesystem::path& data_dir);
std::expected<void, std::string> lifecycle_save(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace ondrel::lifecycle

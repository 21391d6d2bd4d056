// The text of one file that a knowledge entry is anchored to, for the
// knowledge sheet's preview: only a regular file inside the project folder,
// at most 256 KiB and not binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::intel {

inline constexpr uint64_t kPreviewByteCap = 262144;

// The file's text at its real path.
struct AnchorShown {
  Always<true> ok;
  std::string path;
  std::string content;

  static constexpr std::string_view record_name = "AnchorShown";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &AnchorShown::ok), field("path", &AnchorShown::path),
                      field("content", &AnchorShown::content)};
  }
};

// Why there is no preview: the path when one was reached, `missing` when the
// file is gone.
struct AnchorRefused {
  Always<false> ok;
  std::optional<std::string> path;
  bool missing = false;
  std::string reason;

  static constexpr std::string_view record_name = "AnchorRefused";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &AnchorRefused::ok), field("path", &AnchorRefused::path, Omit::when_none),
                      field("missing", &AnchorRefused::missing, Omit::when_false),
                      field("reason", &AnchorRefused::reason)};
  }
};

using AnchorPreview = std::variant<AnchorShown, AnchorRefused>;

AnchorPreview anchor_preview(HostFileService& host_files, const std::optional<std::string>& host,
                             const std::string& folder, const std::string& path);
// {ok: true, path, content}, or {ok: false, [path | missing], reason}.
Json anchor_file_preview(HostFileService& host_files, const std::optional<std::string>& host, const std::string& folder,
                         const std::string& path);

}  // namespace ondrel::intel

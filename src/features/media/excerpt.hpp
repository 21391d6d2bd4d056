// The first lines of a file a session shows (`media_excerpt`), for the file
// cards under a conversation's turns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/media/withhold.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::media {

inline constexpr uint64_t kHostTextLimit = 2097152;  // 2 MiB
inline constexpr size_t kExcerptBytes = 32768;
inline constexpr size_t kExcerptLines = 200;

// "image", "svg", "pdf", "text" or "file".
std::string excerpt_kind_for_path(std::string_view path);
// A file card's excerpt: no text where the file is not text, missing,
// withheld (`hidden` says why), too large to copy from a host or binary.
struct Excerpt {
  std::string path;
  std::string name;
  std::string kind;
  uint64_t size = 0;
  std::optional<std::string> text;
  bool truncated = false;
  bool binary = false;
  bool missing = false;
  bool too_large = false;
  std::optional<std::string> hidden;

  static constexpr std::string_view record_name = "MediaExcerpt";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using E = Excerpt;
    return std::tuple{required("path", &E::path),           required("name", &E::name),
                      required("kind", &E::kind),           required("size", &E::size),
                      required("text", &E::text),           required("truncated", &E::truncated),
                      required("binary", &E::binary),       required("missing", &E::missing),
                      required("too_large", &E::too_large), required("hidden", &E::hidden)};
  }
};

Excerpt new_excerpt_record(const std::string& path);
// Fills `text` and `truncated`, or `binary`; fails with the system's text
// and its code.
std::expected<void, Failure> read_text_excerpt(const std::string& path, uint64_t size, Excerpt& record);

// Whether the file may be shown is asked with `ask`.
std::expected<Excerpt, Failure> media_excerpt(HostFileService& host_files, const std::string& cwd,
                                              const std::string& session, const std::string& path,
                                              const std::optional<std::string>& host, const CtxReadAsker& ask = {});

}  // namespace ondrel::media

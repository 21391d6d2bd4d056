// The facts of a media file a session shows (`media_info`) and the checks
// that every media command shares: where a path leads, and whether the
// session may show the file at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/media/render.hpp"
#include "features/media/withhold.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::media {

inline constexpr uint64_t kImageLimit = 41943040;  // 40 MiB
inline constexpr uint64_t kPdfLimit = 209715200;   // 200 MiB
inline constexpr std::string_view kGoneSentence = "This file no longer exists.";

uint64_t size_limit_of(std::string_view kind);
std::string mime_for_path(std::string_view path);
// "<size hex>-<mtime ns hex>".
std::string media_version(uint64_t size, unsigned __int128 mtime_ns);
// The text of a path after its last "/".
std::string file_name_of(std::string_view path);

// A path of the session made absolute here ("~/" is HOME).
std::string resolve_media_path(const std::string& folder, const std::string& path);
// The same for a host, as text.
std::string resolve_host_media_path(const std::string& folder, const std::string& path);

struct LocalMedia {
  enum class Kind { allowed, missing, refused };
  Kind kind = Kind::missing;
  std::string path;  // allowed: canonical
  struct stat st{};
  std::string refusal;
};
// Whether the session may show the file: in its folder (not "/"), in the
// attachments folder of the data folder, or in the session's allowed set.
LocalMedia check_local_media_path(const std::string& folder, const std::string& session, const std::string& path,
                                  bool any_kind);

// What the viewer learns of a media file: where it is, its kind ("image",
// "svg" or "pdf"), size and version, the token it is served under (empty
// unless it may be shown), and why it is not shown when it is not.
struct MediaFacts {
  std::string path;
  std::string name;
  std::string kind;
  uint64_t size = 0;
  std::string token;
  std::string v;
  std::optional<uint32_t> pages;  // of a PDF
  std::optional<double> aspect;   // of a PDF's first page, width / height
  bool missing = false;
  bool too_large = false;
  std::optional<std::string> hidden;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "MediaFacts";
  static constexpr std::size_t array_min = 12;
  static constexpr auto fields() {
    return std::tuple{required("path", &MediaFacts::path),       required("name", &MediaFacts::name),
                      required("kind", &MediaFacts::kind),       required("size", &MediaFacts::size),
                      required("token", &MediaFacts::token),     required("v", &MediaFacts::v),
                      required("pages", &MediaFacts::pages),     required("aspect", &MediaFacts::aspect),
                      required("missing", &MediaFacts::missing), required("too_large", &MediaFacts::too_large),
                      required("hidden", &MediaFacts::hidden),   required("note", &MediaFacts::note)};
  }
};

// The `media_info` answer, or the sentence that refuses it; a PDF's pages
// are counted with the programs found on `programs` (none: the person's
// PATH), and whether the file may be shown is asked with `ask`.
std::expected<MediaFacts, std::string> media_facts(HostFileService& host_files, const std::string& cwd,
                                                   const std::string& session, const std::string& path,
                                                   const std::optional<std::string>& host,
                                                   const ProgramSearch& programs = std::nullopt,
                                                   const CtxReadAsker& ask = {});
// The same as JSON.
std::expected<Json, std::string> media_info(HostFileService& host_files, const std::string& cwd,
                                            const std::string& session, const std::string& path,
                                            const std::optional<std::string>& host,
                                            const ProgramSearch& programs = std::nullopt, const CtxReadAsker& ask = {});

}  // namespace ondrel::media

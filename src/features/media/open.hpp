// Handing a session's file to the desktop: `media_open` opens a file the
// session may show (or shows it in the file manager), `review_open_external`
// a file of a worktree that no view can show. Executables and scripts are
// only ever shown in the file manager; a host's file is copied here first.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "features/media/withhold.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::media {

inline constexpr std::string_view kNotInWorktree = "The file is not in the worktree.";
inline constexpr uint64_t kOpenCopyLimit = 209715200;      // 200 MiB
inline constexpr uint64_t kExternalCopyLimit = 536870912;  // 512 MiB

// Whether the file may be shown is asked with `ask`.
std::expected<void, Failure> open_media_file(HostFileService& host_files, const std::string& cwd,
                                             const std::string& session, const std::string& path, bool reveal,
                                             const std::optional<std::string>& host, const CtxReadAsker& ask = {});
std::expected<void, Failure> open_changed_file_external(HostFileService& host_files, const std::string& cwd,
                                                        const std::string& path,
                                                        const std::optional<std::string>& host);

}  // namespace ondrel::media

// Changing the person's ssh files (~/.ssh/config, ~/.ssh/known_hosts): the
// real file behind a chain of links is edited in place, a copy of the old
// file is kept beside it first, and the new content goes in whole through a
// temporary file and one rename, so the file is never left half written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// The path after following at most 16 symbolic links (a relative target is
// taken relative to the link's folder); stops at the first path that is no
// link or cannot be examined. Never fails.
std::filesystem::path resolve_symlink_chain(const std::filesystem::path& path);

// The bytes of an ssh file about to be rewritten: none when there is no
// file; a sentence when it exists but cannot be read, since a rewrite would
// lose its lines.
std::expected<std::optional<std::string>, std::string> read_ssh_file(const std::filesystem::path& path);

// Writes `content` to `path` through ".<name>.cloud-tmp" beside it (mode
// 600, flushed, renamed over the file). With `keep_backup` and an existing
// file, the file is first copied to "<name>.cloud-bak-<seconds>" (or with
// "-2", "-3"... when taken). Answers the backup's path (none when no backup
// was made) or a sentence; the file is unchanged after every failure.
std::expected<std::optional<std::filesystem::path>, std::string> ssh_config_write_with_backup(
    const std::filesystem::path& path, std::string_view content, bool keep_backup);

}  // namespace ondrel

/*
 * Decides whether a folder exists here or on a host before the companion tool is run in it. Local
 * folders are looked up in the file system, and host folders through the host file service, which
 * also yields their real path. The other checks build on cli_folder_check and differ in how much
 * of the failure they pass on.
 */
#include "features/cloud/host_folder.hpp"

#include <filesystem>

#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace fs = std::filesystem;

std::optional<Failure> cli_folder_check(HostFileService& host_files, const std::optional<std::string>& host,
                                        const std::string& folder) {
  // The system would read such a path only up to the NUL, so it names no
  // folder of its own; it is never looked up.
  if (folder.find('\0') != std::string::npos)
    return Failure(ErrorCode::no_folder, host ? "folder not found on the host" : "folder not found");
  if (!host) {
    // With an error code given, is_directory does not throw; a folder that cannot be examined
    // counts as not found.
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return std::nullopt;
    return Failure(ErrorCode::no_folder, "folder not found");
  }
  auto real = host_folder_real_path(host_files, *host, folder);
  if (!real) return std::move(real.error());
  return std::nullopt;
}

std::expected<std::string, Failure> host_folder_real_path(HostFileService& host_files, const std::string& host,
                                                          const std::string& folder) {
  if (folder.find('\0') != std::string::npos)
    return std::unexpected(Failure(ErrorCode::no_folder, "folder not found on the host"));
  auto items = hostfs_read_items(host_files, host, {folder});
  // The service's own code is kept, so callers can tell an unreachable host from a missing folder.
  if (!items)
    return std::unexpected(
        Failure(items.error().code, "host unreachable: " + host + " (" + items.error().sentence + ")"));
  if (!items->empty() && items->front().dir) return std::move(items->front().real);
  return std::unexpected(Failure(ErrorCode::no_folder, "folder not found on the host"));
}

std::optional<Failure> cli_folder_failure(HostFileService& host_files, const std::optional<std::string>& host,
                                          const std::string& folder) {
  auto f = cli_folder_check(host_files, host, folder);
  // Only the code is cleared; the sentence stays, and other codes pass through unchanged.
  if (f && f->code == ErrorCode::no_folder) f->code = ErrorCode::none;
  return f;
}

std::optional<std::string> run_cli_read_on_host(HostFileService& host_files, const std::optional<std::string>& host,
                                                const std::string& folder) {
  // Nothing is run here: the result is the failure's sentence, or none when the folder was found.
  auto f = cli_folder_failure(host_files, host, folder);
  if (!f) return std::nullopt;
  return std::move(f->sentence);
}

}  // namespace ondrel

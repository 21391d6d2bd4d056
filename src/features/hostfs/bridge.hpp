// Transitional: the folder's functions without the service, on the service in
// place, while the features are moved over. Goes with the last of them.
#pragma once

#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/media_check.hpp"

namespace ondrel {

HostFileService& files_in_place();
void put_files_in_place(HostFileService* files);

std::expected<HostfsSessionPtr, Failure> start_hostfs_helper(const std::string& host);
HostfsResult hostfs_call(const std::string& host, const Json& request, std::string_view body, bool may_cache);
std::optional<std::string> hostfs_session(const std::string& host);
HostLink lookup_host_link(const std::string& host);
void forget_host_link(const std::string& host);
void remember_file_state(const std::string& host, const std::string& path);
std::expected<std::vector<StatRecord>, Failure> hostfs_read_items(const HostArg& host,
                                                                  const std::vector<std::string>& paths);
std::vector<StatRecord> stat_paths(const HostArg& host, const std::vector<std::string>& paths);
StatRecord stat_path(const HostArg& host, const std::string& path);
std::expected<std::vector<DirEntry>, Failure> hostfs_list_dir(const HostArg& host, const std::string& folder);
std::expected<HostFileRead, Failure> read_file_with_cache(const HostArg& host, const std::string& path, uint64_t cap);
std::expected<SharedBytes, Failure> read_file_capped(const HostArg& host, const std::string& path, uint64_t cap);
std::expected<void, Failure> remove_path_at(const HostArg& host, const std::string& path);
std::expected<CommandResult, Failure> host_git(const HostArg& host, const std::string& folder,
                                               const std::vector<std::string>& args,
                                               const std::optional<std::string>& index_file = std::nullopt);
std::expected<CommandResult, Failure> host_ondrel_cli(const HostArg& host, const std::string& folder,
                                                      const std::vector<std::string>& args, const std::string& input);
std::expected<CliTextResult, Failure> host_ondrel_cli_with_env(
    const HostArg& host, const std::string& folder, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env);
std::expected<CommandResult, Failure> host_forge_call(const HostArg& host, const std::string& folder,
                                                      const std::vector<std::string>& argv);
std::expected<std::vector<BusAnswer>, Failure> host_bus_lists(const HostArg& host,
                                                              const std::vector<std::string>& roots, uint32_t limit);
uint64_t host_read_cache_size();
std::expected<std::string, Failure> cache_remote_file(const std::filesystem::path& data_dir,
                                                      const std::optional<std::string>& host, const std::string& path,
                                                      uint64_t cap);
MediaCheck check_media_path(const std::optional<std::string>& host, const std::string& session_folder,
                            const std::string& session_key, const std::string& path, bool any_kind);

}  // namespace ondrel

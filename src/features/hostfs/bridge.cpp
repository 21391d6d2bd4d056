#include "features/hostfs/bridge.hpp"

#include <atomic>

#include "features/hostfs/service.hpp"

namespace ondrel {

namespace {
std::atomic<HostFileService*> g_in_place{nullptr};
}

HostFileService& files_in_place() {
  if (auto* f = g_in_place.load()) return *f;
  static HostFileService fallback;
  return fallback;
}
void put_files_in_place(HostFileService* files) { g_in_place.store(files); }

#define F files_in_place()
std::expected<HostfsSessionPtr, Failure> start_hostfs_helper(const std::string& host) {
  return start_hostfs_helper(F, host);
}
HostfsResult hostfs_call(const std::string& host, const Json& request, std::string_view body, bool may_cache) {
  return hostfs_call(F, host, request, body, may_cache);
}
std::optional<std::string> hostfs_session(const std::string& host) { return hostfs_session(F, host); }
HostLink lookup_host_link(const std::string& host) { return lookup_host_link(F, host); }
void forget_host_link(const std::string& host) { forget_host_link(F, host); }
void remember_file_state(const std::string& host, const std::string& path) { remember_file_state(F, host, path); }
std::expected<std::vector<StatRecord>, Failure> hostfs_read_items(const HostArg& host,
                                                                  const std::vector<std::string>& paths) {
  return hostfs_read_items(F, host, paths);
}
std::vector<StatRecord> stat_paths(const HostArg& host, const std::vector<std::string>& paths) {
  return stat_paths(F, host, paths);
}
StatRecord stat_path(const HostArg& host, const std::string& path) { return stat_path(F, host, path); }
std::expected<std::vector<DirEntry>, Failure> hostfs_list_dir(const HostArg& host, const std::string& folder) {
  return hostfs_list_dir(F, host, folder);
}
std::expected<HostFileRead, Failure> read_file_with_cache(const HostArg& host, const std::string& path, uint64_t cap) {
  return read_file_with_cache(F, host, path, cap);
}
std::expected<SharedBytes, Failure> read_file_capped(const HostArg& host, const std::string& path, uint64_t cap) {
  return read_file_capped(F, host, path, cap);
}
std::expected<void, Failure> remove_path_at(const HostArg& host, const std::string& path) {
  return remove_path_at(F, host, path);
}
std::expected<CommandResult, Failure> host_git(const HostArg& host, const std::string& folder,
                                               const std::vector<std::string>& args,
                                               const std::optional<std::string>& index_file) {
  return host_git(F, host, folder, args, index_file);
}
std::expected<CommandResult, Failure> host_ondrel_cli(const HostArg& host, const std::string& folder,
                                                      const std::vector<std::string>& args, const std::string& input) {
  return host_ondrel_cli(F, host, folder, args, input);
}
std::expected<CliTextResult, Failure> host_ondrel_cli_with_env(
    const HostArg& host, const std::string& folder, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  return host_ondrel_cli_with_env(F, host, folder, args, env);
}
std::expected<CommandResult, Failure> host_forge_call(const HostArg& host, const std::string& folder,
                                                      const std::vector<std::string>& argv) {
  return host_forge_call(F, host, folder, argv);
}
std::expected<std::vector<BusAnswer>, Failure> host_bus_lists(const HostArg& host,
                                                              const std::vector<std::string>& roots, uint32_t limit) {
  return host_bus_lists(F, host, roots, limit);
}
uint64_t host_read_cache_size() { return host_read_cache_size(F); }
std::expected<std::string, Failure> cache_remote_file(const std::filesystem::path& data_dir,
                                                      const std::optional<std::string>& host, const std::string& path,
                                                      uint64_t cap) {
  return cache_remote_file(F, data_dir, host, path, cap);
}
MediaCheck check_media_path(const std::optional<std::string>& host, const std::string& session_folder,
                            const std::string& session_key, const std::string& path, bool any_kind) {
  return check_media_path(F, host, session_folder, session_key, path, any_kind);
}
#undef F

}  // namespace ondrel

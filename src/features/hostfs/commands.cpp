// Commands over the host file service: a host's link state, folder listings
// here or on a host, and the build pool folder.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/folder_listing.hpp"
#include "features/hostfs/pool.hpp"

namespace ondrel {

namespace {

void register_hostfs_commands(Dispatcher& d) {
  d.sync("remote_link", {"alias"}, [](AppState& s, std::string alias) -> std::expected<HostLink, Failure> {
    return lookup_host_link(*s.host_files, alias);
  });
}

void register_folder_listing_commands(Dispatcher& d) {
  d.async("list_dir", {"path", "host"},
          [](AppState& s, PathArg path, std::optional<std::string> host) -> std::expected<FolderListing, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return TRY(Runtime::global().block_on([&] { return list_folder(*s.host_files, path.text, place); }));
          });
}

void register_hostpool_commands(Dispatcher& d) {
  d.sync("mac_pool_folder", {"cwd"},
         [](AppState& s, std::string cwd) -> std::expected<std::optional<std::string>, Failure> {
           return mac_pool_folder_path(s.data_dir, home_dir_or_root(), cwd);
         });
}

}  // namespace

namespace hostfs {

void register_commands(Dispatcher& d) {
  register_folder_listing_commands(d);
  register_hostfs_commands(d);
  register_hostpool_commands(d);
}

}  // namespace hostfs

}  // namespace ondrel

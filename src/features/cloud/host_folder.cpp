#include "features/cloud/host_folder.hpp"

#include <filesystem>

#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace fs = std::filesystem;

std::optional<std::string> run_cli_read_on_host(const std::optional<std::string>& host, const std::string& folder) {
  if (!host) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return std::nullopt;
    return std::string("folder not found");
  }
  auto items = hostfs_read_items(host, {folder});
  if (!items) return "host unreachable: " + *host + " (" + items.error().sentence + ")";
  if (!items->empty() && items->front().dir) return std::nullopt;
  return std::string("folder not found on the host");
}

}  // namespace ondrel

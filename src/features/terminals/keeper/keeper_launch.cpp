#include "features/terminals/keeper/keeper_launch.hpp"

#include <cstdlib>

namespace ondrel {

std::optional<KeeperLaunch> decide_keeper_launch(const std::filesystem::path& data_dir) {
  if (std::getenv("APPIMAGE")) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return KeeperLaunch{data_dir / "kept", exe};
}

}  // namespace ondrel

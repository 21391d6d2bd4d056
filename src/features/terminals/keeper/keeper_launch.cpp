#include "features/terminals/keeper/keeper_launch.hpp"

#include <unistd.h>

#include <cstdlib>

#include "features/terminals/keeper/keeper_process.hpp"

namespace ondrel {

std::optional<KeeperLaunch> decide_keeper_launch(const std::filesystem::path& data_dir) {
  if (std::getenv("APPIMAGE")) return std::nullopt;
  // A keeper serves only the process that holds the data folder's instance
  // lock; a process without it (a test, a second copy) runs terminals itself.
  if (!keeper::peer_holds_instance_lock(data_dir, ::getpid())) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return KeeperLaunch{data_dir / "kept", exe};
}

}  // namespace ondrel

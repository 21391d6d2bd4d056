#include "features/companion/client/launch_key.hpp"

#include <sodium.h>
#include <unistd.h>

#include <mutex>

#include "base/files.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {
constexpr const char* kAgentsFolder = "agents";
constexpr const char* kKeyFile = "app-launch.key";

std::mutex g_launch_key_mu;
std::optional<std::string> g_key;
std::filesystem::path g_dir;
}  // namespace

void make_launch_key(const fs::path& companion_dir) {
  std::lock_guard lk(g_launch_key_mu);
  if (g_key) return;
  // The key lets a program act as this application: it is written only
  // into a private "agents" folder, never through a link in its place.
  auto agents = open_private_folder(companion_dir / kAgentsFolder);
  if (!agents) return;
  ::unlinkat(agents->get(), kKeyFile, 0);
  if (sodium_init() < 0) return;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  if (write_file_at(agents->get(), kKeyFile, hex, 0600, true).code != NofollowCode::done) return;
  g_key = hex;
  g_dir = companion_dir;
}

std::optional<std::string> launch_key() {
  std::lock_guard lk(g_launch_key_mu);
  return g_key;
}

void remove_own_launch_key() {
  fs::path dir;
  {
    std::lock_guard lk(g_launch_key_mu);
    dir = g_dir;
  }
  if (!dir.empty()) remove_launch_key(dir);
}

void forget_launch_key() {
  std::lock_guard lk(g_launch_key_mu);
  g_key.reset();
  g_dir.clear();
}

void remove_launch_key(const fs::path& companion_dir) {
  std::lock_guard lk(g_launch_key_mu);
  if (!g_key) return;
  // Another process may have replaced it with its own key: that one stays.
  (void)remove_file_nofollow(companion_dir, {kAgentsFolder}, kKeyFile, *g_key);
}

}  // namespace ondrel

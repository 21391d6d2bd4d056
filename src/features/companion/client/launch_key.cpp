#include "features/companion/client/launch_key.hpp"

#include <sodium.h>

#include <mutex>

#include "base/files.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
std::optional<std::string> g_key;
std::filesystem::path g_dir;
}  // namespace

void make_launch_key(const fs::path& agents_dir) {
  std::lock_guard lk(g_mu);
  if (g_key) return;
  std::error_code ec;
  fs::create_directories(agents_dir, ec);
  if (ec) return;
  fs::remove(agents_dir / "app-launch.key", ec);
  if (sodium_init() < 0) return;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  if (!write_file_atomic(agents_dir / "app-launch.key", hex, {.mode = 0600})) return;
  g_key = hex;
  g_dir = agents_dir;
}

std::optional<std::string> launch_key() {
  std::lock_guard lk(g_mu);
  return g_key;
}

void remove_own_launch_key() {
  fs::path dir;
  {
    std::lock_guard lk(g_mu);
    dir = g_dir;
  }
  if (!dir.empty()) remove_launch_key(dir);
}

void remove_launch_key(const fs::path& agents_dir) {
  std::lock_guard lk(g_mu);
  if (!g_key) return;
  auto path = agents_dir / "app-launch.key";
  auto content = read_file_bounded(path, 4096);
  if (!content || !*content) return;
  // Another process may have replaced it with its own key: leave that one.
  std::string text = **content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text != *g_key) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace ondrel

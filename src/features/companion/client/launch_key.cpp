#include "features/companion/client/launch_key.hpp"

#include <sodium.h>
#include <sys/stat.h>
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

// The "agents" folder is kept private: one of this account that an earlier
// version left open is made 0700 on the way. Nothing stops the write here.
std::optional<NofollowOutcome> keep_agents_private(size_t level, int dir_fd) {
  struct stat st{};
  if (level == 1 && ::fstat(dir_fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
    (void)::fchmod(dir_fd, 0700);
  return std::nullopt;
}

}  // namespace

void make_launch_key(const fs::path& companion_dir) {
  std::lock_guard lk(g_launch_key_mu);
  if (g_key) return;
  // The key lets a program act as this application: it is written only
  // through folders that are no links, into a new file that no other
  // process put there meanwhile. Without the companion tool's data folder
  // there is no key.
  (void)remove_file_nofollow(companion_dir, {kAgentsFolder}, kKeyFile);
  if (sodium_init() < 0) return;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  auto written = write_file_nofollow(companion_dir, {kAgentsFolder}, kKeyFile, hex, 0600, /*replace=*/false,
                                     keep_agents_private, /*folder_mode=*/0700);
  if (written.code != NofollowCode::done) return;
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

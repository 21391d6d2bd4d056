/*
 * Prepares the data folder and the shared state: setup_hook creates the folder first, then builds
 * AppState with a fresh token and hands it to the dispatcher. A folder that cannot be created
 * stops the set-up before any state exists.
 */
#include "lib/setup.hpp"

#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "app_config.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"

namespace ondrel {

std::filesystem::path app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // An unset, empty or relative value falls through to HOME.
  if (xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "/") / ".local/share";
  }
  return base / std::string(kAppIdentifier);
}

std::string new_random_token() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  unsigned char buf[16];
  randombytes_buf(buf, sizeof buf);
  // 16 bytes give 32 digits, plus the closing NUL.
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, buf, sizeof buf);
  return hex;
}

std::expected<void, std::string> setup_hook(AppHandle&, Dispatcher& dispatcher) {
  auto data_dir = app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("could not create the data folder " + data_dir.string() + ": " + ec.message());
  auto state = std::make_shared<AppState>(AppState::create(data_dir, new_random_token(), std::string(), 0));
  dispatcher.manage(std::move(state));
  return {};
}

}  // namespace ondrel

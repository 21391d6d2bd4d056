/*
 * Holds one process-wide folder behind a mutex; the first one recorded stays until the test reset.
 */
#include "features/hygiene/app_folder.hpp"

#include <mutex>

#include "features/companion/client/service.hpp"

namespace ondrel::hygiene {

namespace {
std::mutex g_mu;
std::optional<std::filesystem::path> g_folder;
}  // namespace

void remember_data_dir(const std::filesystem::path& folder) {
  {
    std::lock_guard lk(g_mu);
    // Leaves the whole function, so a later call does not reach the service layer either.
    if (g_folder) return;
    g_folder = folder;
  }
  set_service_data_folder(folder);
}

std::optional<std::filesystem::path> recorded_data_dir() {
  std::lock_guard lk(g_mu);
  return g_folder;
}

void reset_data_dir_for_tests() {
  std::lock_guard lk(g_mu);
  g_folder.reset();
}

}  // namespace ondrel::hygiene

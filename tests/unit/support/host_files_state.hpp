// Hands a test's own host file service to a dispatcher's handlers, as the
// set-up hook does with the application's: through the managed AppState (one
// made here when the test manages none).
#pragma once

#include <filesystem>
#include <memory>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/hostfs/service.hpp"

namespace ondrel::testing {

// The service must outlive the dispatcher's use of it.
inline void hand_host_files(Dispatcher& d, HostFileService& files,
                            const std::filesystem::path& data_dir = std::filesystem::temp_directory_path()) {
  auto state = d.state();
  if (!state) {
    state = std::make_shared<AppState>(AppState::create(data_dir, "h", "a", 1));
    d.manage(state);
  }
  state->host_files = std::shared_ptr<HostFileService>(&files, [](HostFileService*) {});
}

}  // namespace ondrel::testing

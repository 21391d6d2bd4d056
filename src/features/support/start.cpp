#include "features/support/start.hpp"

#include <thread>

#include "features/support/crash.hpp"

namespace ondrel::support {

void start(const std::filesystem::path& data, const std::string& version) {
  set_support_data_dir(data);
  install_crash_hook(version);
  std::thread([] { (void)send_pending_crash_report(); }).detach();
}

}  // namespace ondrel::support

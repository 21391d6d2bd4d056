#include "features/support/start.hpp"

#include <cstdio>
#include <thread>

#include "features/support/agent_help.hpp"
#include "features/support/crash.hpp"

namespace ondrel::support {

void start(const std::filesystem::path& data, const std::string& version) {
  if (auto w = write_agent_help(data); !w)
    std::fprintf(stderr, "Could not write the guide for agents: %s\n", w.error().c_str());
  set_support_data_dir(data);
  install_crash_hook(version);
  std::thread([] { (void)send_pending_crash_report(); }).detach();
}

}  // namespace ondrel::support

/*
 * Records the data folder and installs the crash hook on the calling thread, then leaves finishing
 * the signal record and sending the waiting report, in that order, to a background thread.
 */
#include "features/support/start.hpp"

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "features/support/agent_help.hpp"
#include "features/support/crash.hpp"

namespace ondrel::support {

void write_guide(const std::filesystem::path& data) {
  if (auto w = write_agent_help(data); !w) log_line("", "Could not write the guide for agents: %s", w.error().c_str());
}

void start(const std::filesystem::path& data, const std::string& version) {
  set_support_data_dir(data);
  install_crash_hook(version);
  (void)start_named_thread("", [] {
    finish_signal_record();
    (void)send_pending_crash_report();
  });
}

}  // namespace ondrel::support

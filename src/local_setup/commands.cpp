// The commands of the companion tool's version, status and installation.
#include "lib/dispatch.hpp"
#include "local_setup/install.hpp"
#include "local_setup/version.hpp"
#include "login_env.hpp"
#include "platform/runtime.hpp"

namespace ondrel {

void register_local_setup_commands(Dispatcher& d) {
  d.async("ondrel_local_status", {}, []() -> Answer {
    try {
      return Runtime::global().block_on([] { return ondrel_cli_version_probe(); });
    } catch (const std::exception& e) {
      // An exception from the probe becomes an ordinary answer of kind Failed carrying its text,
      // with a null path, so the caller gets a state and not a command error.
      Json state = ondrel_cli_version_state({VersionCheck::Kind::Failed, e.what()});
      state["path"] = nullptr;
      return state;
    }
  });
  d.async("instance_version", {}, []() -> Answer {
    auto line = Runtime::global().block_on([] {
      // Run through the login shell command and given at most 20 seconds. Here a failure does
      // become the command's error.
      return instance_version_line(run_with_timeout(login_shell_command("ondrel --version"), std::chrono::seconds(20)));
    });
    if (!line) return std::unexpected(line.error());
    return *line;
  });
  register_install_commands(d);
}

}  // namespace ondrel

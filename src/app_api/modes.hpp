// The command-line modes. Each is defined in the folder of the feature that
// owns it; a mode that is not built yet says so and exits 2.
#pragma once

#include <string>
#include <vector>

namespace ondrel {

int mode_mcp();
int mode_agent_help();
int mode_tools(const std::vector<std::string>& args);        // args[0] is "call" or "tools"
int mode_gateway_key(const std::vector<std::string>& args);  // args after the mode
int mode_stop_own_daemon(const std::vector<std::string>& args);
int mode_keeper(const std::vector<std::string>& args);
int mode_update_watch(const std::vector<std::string>& args);

}  // namespace ondrel

/*
 * Runs the presence command on a host and returns what it printed, unparsed, whatever the exit
 * status.
 */
#include "features/presence/host_read.hpp"

#include "features/hostfs/helpers.hpp"

namespace ondrel {

std::optional<std::string> host_presence_output(HostFileService& host_files, const std::string& host) {
  auto run = host_ondrel_cli_with_env(host_files, host, "~/src", {"cloud", "presence", "--json"}, {});
  if (!run) return std::nullopt;
  return run->out;
}

}  // namespace ondrel

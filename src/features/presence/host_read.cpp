#include "features/presence/host_read.hpp"

#include <chrono>

#include "base/process.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/remote/runner.hpp"

namespace ondrel {

std::optional<std::string> host_presence_output(HostFileService& host_files, const std::string& host) {
  if (auto run = host_ondrel_cli_with_env(host_files, host, "~/src", {"cloud", "presence", "--json"}, {}))
    return run->out;
  // A host without ~/src: its file service works only below that folder, so
  // the tool is asked in the home folder through a plain script instead.
  auto run = run_host_bash(host, "cd ~/src 2>/dev/null || cd ~\nondrel cloud presence --json\n",
                           std::chrono::seconds(25));
  if (!run || run->exit_code == 255) return std::nullopt;
  return process::utf8_lossy(run->out);
}

}  // namespace ondrel

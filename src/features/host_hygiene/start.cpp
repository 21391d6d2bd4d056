/*
 * Gives the host file service a preparation step, which owns its tokens and calls
 * hygiene_host_forward for the host.
 */
#include "features/host_hygiene/start.hpp"

#include "features/hostfs/service.hpp"

namespace ondrel::host_hygiene {

void start(HostFileService& files, uint16_t port, ForwardTokens tokens) {
  files.set_preparation_step(
      [port, tokens = std::move(tokens)](const std::string& host) { return hygiene_host_forward(host, port, tokens); });
}

}  // namespace ondrel::host_hygiene

#include "features/acp/terminal_state.hpp"

#include <signal.h>

namespace ondrel::acp {

void kill_terminal_process(AcpTerminal& terminal) {
  std::lock_guard lk(terminal.process_mu);
  if (!terminal.process || terminal.process->pid() <= 0) return;
  auto r = terminal.process->try_wait();
  if (r && *r) return;
  // Asked to end with TERM; killed outright only when that cannot be sent.
  if (::kill(terminal.process->pid(), SIGTERM) != 0) terminal.process->signal(SIGKILL);
}

}  // namespace ondrel::acp

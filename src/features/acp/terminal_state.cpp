#include "features/acp/terminal_state.hpp"

#include <signal.h>

namespace ondrel::acp {

void kill_terminal_process(AcpTerminal& terminal) {
  std::lock_guard lk(terminal.process_mu);
  if (!terminal.process || terminal.process->pid() <= 0) return;
  auto r = terminal.process->try_wait();
  if (r && *r) return;
  pid_t pid = terminal.process->pid();
  if (::kill(-pid, SIGTERM) != 0 && ::kill(pid, SIGTERM) != 0) terminal.process->kill_group(SIGKILL);
}

}  // namespace ondrel::acp

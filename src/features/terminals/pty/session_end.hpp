// Ending what a terminal runs, the same for a terminal held in the
// application and one held by a keeper.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace ondrel {

// Ends the session that `leader` leads (the terminal's program, which
// called setsid): every process of it, the shell's background jobs in
// groups of their own too, is hung up once (a stopped one is continued to
// take it), and after at most `grace` those still in the session are
// killed, except the ones that ignore the hang-up (started under nohup).
// The leader is killed in any case. A program that left the session
// (setsid) is not touched. Returns once nothing to kill is left, at the
// latest after the grace.
void end_terminal_session(pid_t leader, std::chrono::milliseconds grace);

}  // namespace ondrel

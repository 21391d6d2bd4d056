#include "companion.hpp"

namespace ondrel {

// The program lookup and the daemon client come with the companion client;
// until then the tool counts as not installed and no daemon was started.
bool companion_program_found() { return false; }
void stop_own_daemon(const std::filesystem::path&) {}

}  // namespace ondrel

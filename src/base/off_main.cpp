/*
 * Keeps a per-thread flag that handler scopes raise and restore, and that debug builds test before
 * a blocking wait.
 */
#include "base/off_main.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

namespace ondrel {

namespace {
thread_local bool t_in_sync_handler = false;
}

SyncHandlerScope::SyncHandlerScope() : outer_(t_in_sync_handler) { t_in_sync_handler = true; }
// Restoring the outer value, not false, keeps the flag raised when a nested scope ends.
SyncHandlerScope::~SyncHandlerScope() { t_in_sync_handler = outer_; }

bool in_sync_handler() { return t_in_sync_handler; }

void assert_may_block(const char* what) {
#ifdef ONDREL_DEBUG_BUILD
  if (t_in_sync_handler) {
    log_line("off_main", "%s was waited for inside a synchronous command handler", what);
    std::abort();
  }
#else
  (void)what;
#endif
}

}  // namespace ondrel

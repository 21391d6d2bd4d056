// Marks the threads that must not block: a synchronous command handler runs
// on the main thread while the call is delivered, so slow work (the
// login-shell probe above all) must never be waited for there.
#pragma once

namespace ondrel {

// Set for the duration of a synchronous command handler on this thread.
class SyncHandlerScope {
 public:
  SyncHandlerScope();
  ~SyncHandlerScope();
  SyncHandlerScope(const SyncHandlerScope&) = delete;
  SyncHandlerScope& operator=(const SyncHandlerScope&) = delete;

 private:
  bool outer_;
};

bool in_sync_handler();

// In debug builds ends the process with a message when called inside a
// synchronous command handler; does nothing in release builds.
void assert_may_block(const char* what);

}  // namespace ondrel

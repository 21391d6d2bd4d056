#include "features/signin/cloud_signin.hpp"

#include <atomic>


namespace ondrel {

namespace {
std::atomic<uint64_t> g_mark{0};
std::atomic<bool> g_active{false};
}  // namespace

void raise_cancelled_run_mark(uint64_t run) {
  uint64_t cur = g_mark.load();
  while (cur < run && !g_mark.compare_exchange_weak(cur, run)) {
  }
}

uint64_t cancelled_run_mark() { return g_mark.load(); }
void set_signin_active(bool active) { g_active.store(active); }
bool signin_active() { return g_active.load(); }
bool take_signin_running() { return !g_active.exchange(true); }

}  // namespace ondrel

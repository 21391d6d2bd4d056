#include "features/signin/cloud_signin.hpp"

#include <atomic>

namespace ondrel {

namespace {
std::atomic<uint64_t> g_mark{0};
}  // namespace

void raise_cancelled_run_mark(uint64_t run) {
  uint64_t cur = g_mark.load();
  while (cur < run && !g_mark.compare_exchange_weak(cur, run)) {
  }
}

uint64_t cancelled_run_mark() { return g_mark.load(); }

}  // namespace ondrel

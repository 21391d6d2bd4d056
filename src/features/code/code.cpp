/*
 * Keeps one process-wide count of unsaved files, atomic so that threads can share it.
 */
#include "features/code/code.hpp"

#include <atomic>

namespace ondrel {

namespace {
std::atomic<uint32_t> g_unsaved{0};
}

uint32_t unsaved_count() { return g_unsaved.load(); }
void set_unsaved_count(uint32_t n) { g_unsaved.store(n); }

}  // namespace ondrel

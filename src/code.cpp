/*
 * Keeps one process-wide atomic count, which the code_unsaved command sets and unsaved_count
 * returns.
 */
#include "code.hpp"

#include <atomic>

#include "lib/dispatch.hpp"

namespace ondrel {

namespace {
std::atomic<uint32_t> g_unsaved{0};
}

uint32_t unsaved_count() { return g_unsaved.load(); }
void set_unsaved_count(uint32_t n) { g_unsaved.store(n); }

void register_code_commands(Dispatcher& d) {
  d.sync("code_unsaved", {"n"}, [](uint32_t n) -> Answer {
    set_unsaved_count(n);
    return nullptr;
  });
  d.sync("code_quit", {}, [](AppHandle& app) -> Answer {
    // Cleared before the quit starts, so code that reads the count during it finds zero.
    set_unsaved_count(0);
    app.quit(0);
    return nullptr;
  });
}

}  // namespace ondrel

// The code editor's share of quitting: how many files hold unsaved changes,
// and the quit that waits on them.
#include "app/dispatch.hpp"
#include "features/code/code.hpp"

namespace ondrel {

namespace {

void register_code_commands(Dispatcher& d) {
  d.sync("code_unsaved", {"n"}, [](uint32_t n) -> Answer {
    set_unsaved_count(n);
    return nullptr;
  });
  d.sync("code_quit", {}, [](AppHandle& app) -> Answer {
    set_unsaved_count(0);
    app.quit(0);
    return nullptr;
  });
}

}  // namespace

namespace code {

void register_commands(Dispatcher& d) {
  register_code_commands(d);
}

}  // namespace code

}  // namespace ondrel

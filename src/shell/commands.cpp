// The window commands the page calls: the ground colour that shows the
// window the first time, the launcher badge and the quick-look close.
#include "shell/commands.hpp"

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "shell/first_show.hpp"

namespace ondrel {

namespace {

void register_first_show_commands(Dispatcher& d) {
  d.sync("window_ground", {"light"}, [](WindowHandle& w, bool light) -> NullAnswer {
    Rgb c = light ? kGroundLight : kGroundDark;
    w.set_ground(c.r, c.g, c.b);
    if (claim_first_show()) w.show();
    return nullptr;
  });
}

void register_window_commands(Dispatcher& d) {
  d.sync("dock_badge", {"count"}, [](WindowHandle& w, uint32_t count) -> NullAnswer {
    std::string err = w.set_badge(count);
    if (!err.empty()) return std::unexpected(err);
    return nullptr;
  });
  // Nothing to close on this system.
  d.sync("quick_look_close", {}, [](AppHandle&) -> NullAnswer { return nullptr; });
}

}  // namespace

namespace shell {

void register_commands(Dispatcher& d) {
  register_first_show_commands(d);
  register_window_commands(d);
}

}  // namespace shell

}  // namespace ondrel

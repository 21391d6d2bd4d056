// The team members command.
#include "app/dispatch.hpp"
#include "base/runtime.hpp"
#include "features/members/members.hpp"

namespace ondrel::members {

void register_commands(Dispatcher& d) {
  d.async("members_list", {}, []() -> Answer {
    try {
      return Runtime::global().block_on([] { return members_list(); });
    } catch (...) {
      return Json{{"ok", false}, {"available", false}, {"code", "internal"}, {"members", Json::array()}};
    }
  });
}

}  // namespace ondrel::members

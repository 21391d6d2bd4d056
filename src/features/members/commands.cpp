// The team members command.
#include "app_api/dispatch.hpp"
#include "base/runtime.hpp"
#include "features/members/members.hpp"

namespace ondrel::members {

void register_commands(Dispatcher& d) {
  d.async("members_list", {}, []() -> std::expected<MembersAnswer, Failure> {
    try {
      return Runtime::global().block_on([] { return members_list_record(); });
    } catch (...) {
      // An exception reaches the caller as an ordinary answer with ok false and the code
      // "internal", not as a Failure of the command.
      return MembersAnswer{false, false, std::string("internal"), {}, {}};
    }
  });
}

}  // namespace ondrel::members

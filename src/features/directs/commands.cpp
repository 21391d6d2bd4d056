// The command that lists the messages agent sessions sent each other.
#include <string>

#include "app_api/dispatch.hpp"
#include "base/runtime.hpp"
#include "features/directs/directs.hpp"

namespace ondrel::directs {

void register_commands(Dispatcher& d) {
  // A scan that fails as a whole (it threw) rejects the call with its text.
  d.async("direct_messages", {}, []() -> std::expected<std::vector<DirectMessage>, Failure> {
    return Runtime::global().block_on_or(
        []() -> std::expected<std::vector<DirectMessage>, Failure> {
          return scan_direct_messages(kMaxAge, kMaxMessages);
        },
        [](std::string why) -> std::expected<std::vector<DirectMessage>, Failure> {
          return std::unexpected(std::move(why));
        });
  });
}

}  // namespace ondrel::directs

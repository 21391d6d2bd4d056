// The command that lists the messages agent sessions sent each other.
#include "app_api/dispatch.hpp"
#include "features/directs/directs.hpp"

namespace ondrel::directs {

void register_commands(Dispatcher& d) {
  d.async("direct_messages", {}, []() -> std::expected<std::vector<DirectMessage>, Failure> {
    return scan_direct_messages(kMaxAge, kMaxMessages);
  });
}

}  // namespace ondrel::directs

// The command that lists the messages agent sessions sent each other.
#include "app/dispatch.hpp"
#include "features/directs/directs.hpp"

namespace ondrel::directs {

void register_commands(Dispatcher& d) {
  d.async("direct_messages", {}, []() -> Answer {
    Json out = Json::array();
    for (const auto& m : scan_direct_messages(kMaxAge, kMaxMessages)) out.push_back(m.to_json());
    return out;
  });
}

}  // namespace ondrel::directs

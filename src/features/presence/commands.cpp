// remote_presence: who works where, on this computer and the named hosts.
#include <exception>

#include "app/dispatch.hpp"
#include "features/presence/gather.hpp"

namespace ondrel::presence {

void register_commands(Dispatcher& d) {
  d.async("remote_presence", {"hosts"}, [](std::optional<std::vector<std::string>> hosts) -> Answer {
    auto failed = [](const std::string& why) {
      return Json{{"ok", false}, {"workers", Json::array()}, {"reason", why}};
    };
    try {
      return Runtime::global().block_on([&] { return gather_presence(hosts.value_or(std::vector<std::string>{})); });
    } catch (const std::exception& e) {
      return failed(e.what());
    } catch (...) {
      return failed("the presence read failed");
    }
  });
}

}  // namespace ondrel::presence

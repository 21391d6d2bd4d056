// Session rights: whether this computer's companion tool can enforce them.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "features/rights/hook_probe.hpp"

namespace ondrel::rights {

void register_commands(Dispatcher& d) {
  d.async("rights_status", {"host"}, [](std::optional<std::string> host) -> Answer {
    // A host's hook is learnt only from the launch's probe there.
    if (host && !host->empty() && *host != "local") return Json::object({{"known", false}});
    return rights_status_local();
  });
}

}  // namespace ondrel::rights

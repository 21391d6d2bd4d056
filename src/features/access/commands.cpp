// Model access commands: the companion proxy's start back-off.
#include "app/dispatch.hpp"
#include "features/access/proxy_status.hpp"

namespace ondrel::access {

void register_commands(Dispatcher& d) {
  d.sync("ondrel_proxy_retry", {}, []() -> Answer {
    clear_proxy_start_backoff();
    return Json(nullptr);
  });
}

}  // namespace ondrel::access

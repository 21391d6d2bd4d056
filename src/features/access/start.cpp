#include "features/access/start.hpp"

#include "base/named_thread.hpp"
#include "features/access/ondrel_capabilities.hpp"

namespace ondrel::access {

void start() {
  (void)start_named_thread("ondrel-caps", [] { refresh_ondrel_capabilities(); });
}

}  // namespace ondrel::access

#include "features/access/start.hpp"

#include "base/named_thread.hpp"
#include "features/access/gateway_key.hpp"
#include "features/access/ondrel_capabilities.hpp"

namespace ondrel::access {

void start(const std::filesystem::path& data) {
  set_gateway_data_dir(data);
  (void)start_named_thread("ondrel-caps", [] { refresh_ondrel_capabilities(); });
}

}  // namespace ondrel::access

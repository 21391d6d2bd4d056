#include "features/access/start.hpp"

#include "base/named_thread.hpp"
#include "features/access/gateway_key.hpp"
#include "features/access/gateway_state.hpp"
#include "features/access/ondrel_capabilities.hpp"
#include "features/cloud/account_scope.hpp"

namespace ondrel::access {

void start(const std::filesystem::path& data) {
  set_gateway_data_dir(data);
  // From now on an account change also ends a refusal that a key helper
  // recorded before this run asked for anything.
  on_account_change(AccountCache::gateway_state, reset_gateway_for_account);
  (void)start_named_thread("ondrel-caps", [] { refresh_ondrel_capabilities(); });
}

}  // namespace ondrel::access

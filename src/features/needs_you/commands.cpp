// The command that gathers what waits for the person.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/needs_you/needs_you.hpp"

namespace ondrel::needs_you {

void register_commands(Dispatcher& d) {
  d.async("needs_you_items", {"hosts"},
          [](AppState& s, std::optional<std::vector<std::string>> hosts) -> std::expected<NeedsYouAnswer, Failure> {
            return needs_you_collect(*s.host_files, hosts.value_or(std::vector<std::string>{}));
          });
}

}  // namespace ondrel::needs_you

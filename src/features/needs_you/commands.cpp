// The command that gathers what waits for the person.
#include <exception>
#include <string>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/needs_you/needs_you.hpp"

namespace ondrel::needs_you {

void register_commands(Dispatcher& d) {
  d.async("needs_you_items", {"hosts"},
          [](AppState& s, std::optional<std::vector<std::string>> hosts) -> std::expected<NeedsYouAnswer, Failure> {
            // A gathering that fails as a whole answers why, under "local".
            auto failed = [](std::string why) {
              NeedsYouAnswer a;
              a.ok = false;
              a.reasons.set("local", std::move(why));
              return a;
            };
            try {
              return needs_you_collect(*s.host_files, hosts.value_or(std::vector<std::string>{}));
            } catch (const std::exception& e) {
              return failed(e.what());
            } catch (...) {
              return failed("the task failed");
            }
          });
}

}  // namespace ondrel::needs_you

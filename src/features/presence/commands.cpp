// remote_presence: who works where, on this computer and the named hosts.
#include <exception>
#include <expected>
#include <string>
#include <vector>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/presence/gather.hpp"

namespace ondrel::presence {

void register_commands(Dispatcher& d) {
  d.async("remote_presence", {"hosts"},
          [](AppState& s, std::optional<std::vector<std::string>> hosts) -> std::expected<PresenceAnswer, Failure> {
            // An exception becomes an answer with `ok` false and its text in `reason`, so callers
            // of this command get a PresenceAnswer here rather than a Failure.
            try {
              // A missing `hosts` counts as an empty list, and the answer then covers this
              // computer alone.
              return Runtime::global().block_on(
                  [&] { return presence_answer(*s.host_files, hosts.value_or(std::vector<std::string>{})); });
            } catch (const std::exception& e) {
              return presence_failed(e.what());
            } catch (...) {
              return presence_failed("the presence read failed");
            }
          });
}

}  // namespace ondrel::presence

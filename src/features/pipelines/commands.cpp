// The pipelines poll as a command: one pass over a project's open requests,
// on the blocking pool. Failures of the work answer {"ok": false, "reason"};
// only bad arguments reject the call.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/pipelines/pipelines.hpp"

namespace ondrel::pipelines {

void register_commands(Dispatcher& d) {
  d.async("pipelines_poll", {"cwd", "host", "auto"},
          [](AppState& s, std::string cwd, std::optional<std::string> host,
             bool auto_) -> std::expected<PollAnswer, Failure> {
            auto place = normalize_host_arg(host);
            if (!place) return poll_failure_answer(place.error());
            return Runtime::global().block_on([&]() -> PollAnswer {
              try {
                return poll_pipelines(*s.host_files, *place, cwd, auto_);
              } catch (const std::exception& e) {
                return poll_failure_answer(std::string("the poll stopped: ") + e.what());
              }
            });
          });
}

}  // namespace ondrel::pipelines

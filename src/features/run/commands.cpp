// What a project can run, for the Run menu of a session's review view.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/run/run_targets.hpp"

namespace ondrel {

namespace {

void register_run_target_commands(Dispatcher& d) {
  d.async("run_targets", {"cwd", "host"},
          [](AppState& s, std::string cwd,
             std::optional<std::string> host) -> std::expected<std::vector<RunTarget>, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return TRY(Runtime::global().block_on([&] { return list_run_targets(*s.host_files, cwd, place); }));
          });
}

}  // namespace

namespace run {

void register_commands(Dispatcher& d) { register_run_target_commands(d); }

}  // namespace run

}  // namespace ondrel

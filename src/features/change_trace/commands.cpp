// The change trace's commands; each runs on the blocking pool.
#include <optional>
#include <string>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/change_trace/change_trace.hpp"

namespace ondrel {

namespace change_trace {

void register_commands(Dispatcher& d) {
  d.async("change_trace_offered", {}, []() -> std::expected<bool, Failure> {
    return Runtime::global().block_on([] { return change_trace_offered(); });
  });
  d.async("change_trace_present", {"cwd", "branch", "head"},
          [](std::string cwd, std::optional<std::string> branch,
             std::optional<std::string> head) -> std::expected<bool, Failure> {
            return Runtime::global().block_on(
                [&] { return change_trace_present(cwd, branch.value_or(""), head.value_or("")); });
          });
  d.async("change_trace", {"cwd", "branch", "head"},
          [](std::string cwd, std::optional<std::string> branch,
             std::optional<std::string> head) -> std::expected<ChangeTrace, Failure> {
            return Runtime::global().block_on(
                [&] { return trace_of_change(cwd, branch.value_or(""), head.value_or("")); });
          });
}

}  // namespace change_trace
}  // namespace ondrel

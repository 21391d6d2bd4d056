// The change trace's commands; each runs on the blocking pool, and a task
// that fails there rejects the call with the failure's own text.
#include <optional>
#include <string>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/change_trace/change_trace.hpp"

namespace ondrel {

namespace change_trace {

namespace {

// Turns the text of a failed pool task into the command's own error type. T appears only in the
// return type, so callers must spell it out, as in failed<bool>.
template <class T>
std::expected<T, Failure> failed(const std::string& why) {
  return std::unexpected(Failure(why));
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("change_trace_offered", {}, []() -> std::expected<bool, Failure> {
    return Runtime::global().block_on_or([]() -> std::expected<bool, Failure> { return change_trace_offered(); },
                                         failed<bool>);
  });
  d.async("change_trace_present", {"cwd", "branch", "head"},
          [](std::string cwd, std::optional<std::string> branch,
             std::optional<std::string> head) -> std::expected<bool, Failure> {
            // The inner lambda borrows the arguments by reference, which holds because the call
            // waits for the task's result before they go away.
            return Runtime::global().block_on_or(
                [&]() -> std::expected<bool, Failure> {
                  return change_trace_present(cwd, branch.value_or(""), head.value_or(""));
                },
                failed<bool>);
          });
  d.async("change_trace", {"cwd", "branch", "head"},
          [](std::string cwd, std::optional<std::string> branch,
             std::optional<std::string> head) -> std::expected<ChangeTrace, Failure> {
            return Runtime::global().block_on_or(
                [&]() -> std::expected<ChangeTrace, Failure> {
                  // An absent branch or head becomes "", which the name check accepts as long as
                  // the other is given. A trace that cannot be read is a normal ChangeTraceFailed
                  // value here, not a rejected call.
                  return trace_of_change(cwd, branch.value_or(""), head.value_or(""));
                },
                failed<ChangeTrace>);
          });
}

}  // namespace change_trace
}  // namespace ondrel

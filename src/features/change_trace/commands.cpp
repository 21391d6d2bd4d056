// The change trace's commands; each runs on the blocking pool.
#include <optional>
#include <string>

#include "app/dispatch.hpp"
#include "features/change_trace/change_trace.hpp"

namespace ondrel {

namespace {

template <class F>
Answer off_main(F&& body) {
  return Runtime::global().block_on([&]() -> Answer { return body(); });
}

}  // namespace

namespace change_trace {

void register_commands(Dispatcher& d) {
  d.async("change_trace_offered", {},
          []() -> Answer { return off_main([]() -> Answer { return Json(change_trace_offered()); }); });
  d.async("change_trace_present", {"cwd", "branch", "head"},
          [](std::string cwd, std::optional<std::string> branch, std::optional<std::string> head) -> Answer {
            return off_main(
                [&]() -> Answer { return Json(change_trace_present(cwd, branch.value_or(""), head.value_or(""))); });
          });
  d.async("change_trace", {"cwd", "branch", "head"},
          [](std::string cwd, std::optional<std::string> branch, std::optional<std::string> head) -> Answer {
            return off_main([&]() -> Answer { return change_trace(cwd, branch.value_or(""), head.value_or("")); });
          });
}

}  // namespace change_trace
}  // namespace ondrel

// The context card's commands: a session's context, cost and receipts, a
// project's overlays and checkpoints, a task's trace, and the actions on
// overlays and checkpoints. Each runs on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_api/dispatch.hpp"
#include "features/context/actions.hpp"
#include "features/context/reads.hpp"

namespace ondrel {

namespace {

using ActionResult = std::expected<context::ActionAnswer, Failure>;

template <class F>
ActionResult action_off_main(F&& body) {
  return Runtime::global().block_on([&]() -> ActionResult { return body(); });
}

using ReadAnswer = std::expected<LocalRead, Failure>;

template <class F>
ReadAnswer read_off_main(F&& body) {
  return Runtime::global().block_on([&]() -> ReadAnswer { return body(); });
}

void register_read_commands(Dispatcher& d) {
  d.async("context_session", {"id"},
          [](std::string id) { return read_off_main([&] { return context::session_context_read(id); }); });
  d.async("context_cost", {"id"},
          [](std::string id) { return read_off_main([&] { return context::session_cost_read(id); }); });
  d.async("context_receipts", {"ids"},
          [](std::vector<std::string> ids) -> std::expected<std::vector<context::ReceiptItem>, Failure> {
            return Runtime::global().block_on([&] { return context::session_receipts(ids); });
          });
  // `cwd` is plain text here and below: a folder that names none (one
  // holding a NUL) gets the reads' own answer for a missing folder.
  d.async("context_overlays", {"cwd"},
          [](std::string cwd) { return read_off_main([&] { return context::overlay_list_read(cwd); }); });
  d.async("context_checkpoints", {"cwd"},
          [](std::string cwd) { return read_off_main([&] { return context::checkpoint_list_read(cwd); }); });
  d.async("context_task_trace", {"cwd", "number"}, [](std::string cwd, uint64_t number) {
    return read_off_main([&] { return context::task_trace_read(cwd, number); });
  });
}

void register_action_commands(Dispatcher& d) {
  d.async("context_control", {"cwd", "action", "target", "value"},
          [](std::string cwd, std::string action, std::string target, std::optional<std::string> value) {
            return action_off_main([&] { return context::context_control(cwd, action, target, value); });
          });
  d.async("context_checkpoint", {"cwd", "action", "gitRef", "message"},
          [](std::string cwd, std::string action, std::optional<std::string> git_ref,
             std::optional<std::string> message) {
            return action_off_main([&] { return context::context_checkpoint(cwd, action, git_ref, message); });
          });
}

}  // namespace

namespace context {

void register_commands(Dispatcher& d) {
  register_read_commands(d);
  register_action_commands(d);
}

}  // namespace context

}  // namespace ondrel

// The turn checkpoints' commands: list a session's points, preview going
// back, go back, undo it, cancel a running step, forget the points, and
// cut a Claude Code conversation back to before a message.
// The work runs on the blocking pool.
#include <exception>
#include <type_traits>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/state.hpp"
#include "features/rewind/fork.hpp"
#include "features/rewind/go_back.hpp"
#include "features/rewind/ops.hpp"
#include "features/rewind/place.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/preview.hpp"

namespace ondrel::rewind {

namespace {

// The value a step's work answers, held with a failure in its place.
template <class F>
using StepAnswer = std::expected<typename std::invoke_result_t<F>::value_type, Failure>;

template <class F>
StepAnswer<F> blocking(F&& f) {
  try {
    return TRY(Runtime::global().block_on(std::forward<F>(f)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Runs a cancellable step under `op`, removing the entry whatever it answers.
// The session's book names the place of its points, here or on a host; the
// page's host only has to be a well-formed one.
std::expected<void, Failure> check_host(const std::optional<std::string>& host) {
  TRY(normalize_host_arg(host));
  return {};
}

template <class F>
auto cancellable(const std::string& op, F&& work) {
  auto flag = register_rewind_op(op);
  auto answer = blocking([&] { return work(flag); });
  remove_rewind_op(op, flag);
  return answer;
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("rewind_points", {"id"}, [](std::string id) -> std::expected<std::vector<Point>, Failure> {
    review::init_review_undo_dir();
    return blocking([&] { return turn_points(id); });
  });
  d.async("rewind_preview", {"id", "n", "op", "host"},
          [](AppState& s, std::string id, uint32_t n, std::string op,
             std::optional<std::string> host) -> std::expected<GoingBackPreview, Failure> {
            review::init_review_undo_dir();
            TRY(check_host(host));
            return cancellable(op, [&](CancelFlag flag) { return preview_of_going_back(*s.host_files, id, n, flag); });
          });
  d.async("rewind_restore", {"id", "n", "op", "host"},
          [](AppState& s, std::string id, uint32_t n, std::string op,
             std::optional<std::string> host) -> std::expected<WentBack, Failure> {
            review::init_review_undo_dir();
            TRY(check_host(host));
            return cancellable(op, [&](CancelFlag flag) { return go_back_to(*s.host_files, id, false, n, flag); });
          });
  d.async("rewind_undo", {"id", "k", "op"},
          [](AppState& s, std::string id, uint32_t k, std::string op) -> std::expected<WentBack, Failure> {
            review::init_review_undo_dir();
            return cancellable(op, [&](CancelFlag flag) { return go_back_to(*s.host_files, id, true, k, flag); });
          });
  d.async("rewind_forget", {"id"}, [](AppState& s, std::string id) -> NullAnswer {
    review::init_review_undo_dir();
    return blocking([&]() -> std::expected<std::nullptr_t, std::string> {
      TRY(forget_turn_points(*s.host_files, id));
      return nullptr;
    });
  });
  d.async("rewind_cancel", {"op"}, [](std::string op) -> std::expected<bool, Failure> { return cancel_rewind_op(op); });
  d.async("rewind_fork_claude", {"cwd", "sid", "ts", "newSid", "host"},
          [](AppState& s, std::string cwd, std::string sid, std::string ts, std::string new_sid,
             std::optional<std::string> host) -> std::expected<ForkedCopy, Failure> {
            auto on = TRY(normalize_host_arg(host));
            // A session on a host keeps its transcript there.
            if (on) return blocking([&] { return fork_claude_on_host(*s.host_files, *on, cwd, sid, ts, new_sid); });
            return blocking([&] { return fork_claude_conversation(cwd, sid, ts, new_sid); });
          });
}

}  // namespace ondrel::rewind

// The turn checkpoints' commands: list a session's points, preview going
// back, go back, undo it, cancel a running step, forget the points, and
// cut a Claude Code conversation back to before a message.
// The work runs on the blocking pool.
#include <exception>
#include <type_traits>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/review/state.hpp"
#include "features/rewind/fork.hpp"
#include "features/rewind/go_back.hpp"
#include "features/rewind/ops.hpp"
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

constexpr std::string_view kOnlyHere = "Going back is only available for folders on this computer for now.";

// Turn points are kept only for folders on this computer: any host but an
// empty one is refused before anything is registered or run.
std::expected<void, Failure> check_host(const std::optional<std::string>& host) {
  if (host && !host->empty()) return std::unexpected(Failure(std::string(kOnlyHere)));
  return {};
}

// Runs a cancellable step under `op`, removing the entry whatever it answers.
template <class F>
auto cancellable(const std::string& op, F&& work) {
  auto flag = register_rewind_op(op);
  struct Unregister {
    const std::string& op;
    const CancelFlag& flag;
    ~Unregister() { remove_rewind_op(op, flag); }
  } unregister{op, flag};
  return blocking([&] { return work(flag); });
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("rewind_points", {"id"}, [](std::string id) -> std::expected<std::vector<Point>, Failure> {
    review::init_review_undo_dir();
    return blocking([&] { return turn_points(id); });
  });
  d.async("rewind_preview", {"id", "n", "op", "host"},
          [](std::string id, uint32_t n, std::string op,
             std::optional<std::string> host) -> std::expected<GoingBackPreview, Failure> {
            review::init_review_undo_dir();
            TRY(check_host(host));
            return cancellable(op, [&](CancelFlag flag) { return preview_of_going_back(id, n, flag); });
          });
  d.async("rewind_restore", {"id", "n", "op", "host"},
          [](std::string id, uint32_t n, std::string op,
             std::optional<std::string> host) -> std::expected<WentBack, Failure> {
            review::init_review_undo_dir();
            TRY(check_host(host));
            return cancellable(op, [&](CancelFlag flag) { return go_back_to(id, false, n, flag); });
          });
  // A `host` sent along is taken and ignored: undo goes back to a saved
  // state of the book, which only exists for folders on this computer.
  d.async("rewind_undo", {"id", "k", "op", "host"},
          [](std::string id, uint32_t k, std::string op, std::optional<Json> host) -> std::expected<WentBack, Failure> {
            // The undo works on the session's own folder wherever it runs;
            // the host the page names is taken and not needed.
            (void)host;
            review::init_review_undo_dir();
            return cancellable(op, [&](CancelFlag flag) { return go_back_to(id, true, k, flag); });
          });
  d.async("rewind_forget", {"id"}, [](std::string id) -> NullAnswer {
    review::init_review_undo_dir();
    return blocking([&]() -> std::expected<std::nullptr_t, std::string> {
      TRY(forget_turn_points(id));
      return nullptr;
    });
  });
  d.async("rewind_cancel", {"op"}, [](std::string op) -> std::expected<bool, Failure> { return cancel_rewind_op(op); });
  d.async("rewind_fork_claude", {"cwd", "sid", "ts", "newSid"},
          [](std::string cwd, std::string sid, std::string ts,
             std::string new_sid) -> std::expected<ForkedCopy, Failure> {
            return blocking([&] { return fork_claude_conversation(cwd, sid, ts, new_sid); });
          });
}

}  // namespace ondrel::rewind

// The turn checkpoints' commands: list a session's points, preview going
// back, go back, undo it, cancel a running step, forget the points, and
// cut a Claude Code conversation back to before a message.
// The work runs on the blocking pool.
#include <exception>

#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "features/review/state.hpp"
#include "features/rewind/fork.hpp"
#include "features/rewind/go_back.hpp"
#include "features/rewind/ops.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/preview.hpp"

namespace ondrel::rewind {

namespace {

constexpr std::string_view kLocalOnly = "Going back is only available for folders on this computer for now.";

template <class F>
Answer blocking(F&& f) {
  try {
    return Runtime::global().block_on(std::forward<F>(f));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Runs a cancellable step under `op`, removing the entry whatever it answers.
template <class F>
Answer cancellable(const std::string& op, F&& work) {
  auto flag = register_rewind_op(op);
  Answer answer = blocking([&] { return work(flag); });
  remove_rewind_op(op, flag);
  return answer;
}

bool on_host(const std::optional<std::string>& host) { return host && !host->empty(); }

}  // namespace

void register_commands(Dispatcher& d) {
  install_turn_hook();
  d.async("rewind_points", {"id"}, [](std::string id) -> Answer {
    review::init_review_undo_dir();
    return blocking([&] { return list_points(id); });
  });
  d.async("rewind_preview", {"id", "n", "op", "host"},
          [](std::string id, uint32_t n, std::string op, std::optional<std::string> host) -> Answer {
            review::init_review_undo_dir();
            if (on_host(host)) return std::unexpected(std::string(kLocalOnly));
            return cancellable(op, [&](CancelFlag flag) { return preview_going_back(id, n, flag); });
          });
  d.async("rewind_restore", {"id", "n", "op", "host"},
          [](std::string id, uint32_t n, std::string op, std::optional<std::string> host) -> Answer {
            review::init_review_undo_dir();
            if (on_host(host)) return std::unexpected(std::string(kLocalOnly));
            return cancellable(op, [&](CancelFlag flag) { return go_back(id, false, n, flag); });
          });
  d.async("rewind_undo", {"id", "k", "op"}, [](std::string id, uint32_t k, std::string op) -> Answer {
    review::init_review_undo_dir();
    return cancellable(op, [&](CancelFlag flag) { return go_back(id, true, k, flag); });
  });
  d.async("rewind_forget", {"id"}, [](std::string id) -> Answer {
    review::init_review_undo_dir();
    auto forgotten = blocking([&]() -> Answer {
      TRY(forget_turn_points(id));
      return Json(nullptr);
    });
    return forgotten;
  });
  d.async("rewind_cancel", {"op"}, [](std::string op) -> Answer { return Json(cancel_rewind_op(op)); });
  d.async("rewind_fork_claude", {"cwd", "sid", "ts", "newSid"},
          [](std::string cwd, std::string sid, std::string ts, std::string new_sid) -> Answer {
            return blocking([&] { return fork_claude_transcript(cwd, sid, ts, new_sid); });
          });
}

}  // namespace ondrel::rewind

// Side conversations about a running Claude Code session.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/side_chat/side_chat.hpp"

namespace ondrel {

namespace side_chat {

void register_commands(Dispatcher& d) {
  // A rejection is the JSON text of {kind, message}, so the page can tell a
  // stop from a failure.
  d.async("side_ask", {"sideId", "turn", "cwd", "resumeSid", "fork", "question"},
          [](AppState& state, std::string side_id, uint64_t turn, std::string cwd, std::string resume_sid, bool fork,
             std::string question) -> std::expected<SideAnswer, Failure> {
            SideAskRequest q{std::move(side_id),    turn, std::move(cwd),
                             std::move(resume_sid), fork, std::move(question)};
            auto setup = default_side_setup(state.data_dir);
            auto answer = Runtime::global().block_on([&] { return run_side_turn(std::move(q), setup); });
            if (!answer) return std::unexpected(json::dump(side_error_json(answer.error())));
            return *answer;
          });
  d.sync("side_stop", {"sideId", "turn"},
         [](std::string side_id, std::optional<uint64_t> turn) -> std::expected<bool, Failure> {
           return stop_side_turn(side_id, turn);
         });
}

}  // namespace side_chat

}  // namespace ondrel

// The companion tool's saved sessions and hand-off packages of a project.
#include "app_api/dispatch.hpp"
#include "base/runtime.hpp"
#include "features/qv_session/qv_session.hpp"

namespace ondrel {

namespace qv_session {

// The names in each list stand in the order of the lambda's parameters. The inner lambda refers to
// those parameters by reference, which holds because block_on hands back the body's result before
// they go out of scope.
void register_commands(Dispatcher& d) {
  d.async("qv_session", {"cwd", "action", "id", "app"},
          [](std::string cwd, std::string action, std::optional<std::string> id,
             std::optional<std::string> app) -> std::expected<SessionReply, std::string> {
            return Runtime::global().block_on([&] { return qv_session_body(cwd, action, id, app); });
          });
  // show, pull, export and import use path, merge uses paths, and list and create need neither.
  d.async("qv_handoff", {"cwd", "action", "path", "paths"},
          [](std::string cwd, std::string action, std::optional<std::string> path,
             std::optional<std::vector<std::string>> paths) -> std::expected<HandoffReply, std::string> {
            return Runtime::global().block_on([&] { return qv_handoff_body(cwd, action, path, paths); });
          });
}

}  // namespace qv_session

}  // namespace ondrel

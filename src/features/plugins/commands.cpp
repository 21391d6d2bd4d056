// The plugins page's commands: thin handlers over the reader, the switch,
// removal with its grace period, adding servers and skills, testing a server.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/plugins/add.hpp"
#include "features/plugins/manage.hpp"
#include "features/plugins/server_test.hpp"
#include "features/plugins/skill_add.hpp"
#include "features/plugins/view.hpp"

namespace ondrel {

namespace {

// An empty folder counts as none.
std::optional<std::filesystem::path> folder_of(const std::optional<PathArg>& cwd) {
  if (!cwd || cwd->text.empty()) return std::nullopt;
  return std::filesystem::path(cwd->text);
}

NullAnswer done(const std::expected<void, Failure>& r) {
  TRY(r);
  return nullptr;
}

}  // namespace

namespace plugins {

void register_commands(Dispatcher& d) {
  d.async("plugins_read", {"cwd"}, [](AppState& s, std::optional<PathArg> cwd) -> std::expected<PluginsView, Failure> {
    // Reads every agent's files and settles due removals under the
    // records' lock: on the blocking pool, as the calls below.
    return TRY(Runtime::global().block_on(
        [&] { return plugins_view_answer(claude_config_paths(s.data_dir), folder_of(cwd)); }));
  });
  d.async("plugins_mcp_settle", {}, [](AppState& s) -> std::expected<std::vector<std::string>, Failure> {
    return Runtime::global().block_on([&] { return settle_pending(claude_config_paths(s.data_dir), false); });
  });
  d.async("plugins_mcp_remove", {"cwd", "agent", "scope", "name"},
          [](AppState& s, std::optional<PathArg> cwd, std::string agent, std::string scope,
             std::string name) -> std::expected<RemovalDue, Failure> {
            // Both read the agents' files and wait for the records' lock:
            // on the blocking pool, as the test below.
            return TRY(Runtime::global().block_on([&] {
              return schedule_server_removal(claude_config_paths(s.data_dir), folder_of(cwd), agent, scope, name);
            }));
          });
  d.async("plugins_mcp_undo", {"cwd", "agent", "scope", "name"},
          [](AppState& s, std::optional<PathArg> cwd, std::string agent, std::string scope,
             std::string name) -> std::expected<bool, Failure> {
            return TRY(Runtime::global().block_on(
                [&] { return undo_removal(claude_config_paths(s.data_dir), folder_of(cwd), agent, scope, name); }));
          });
  d.async("plugins_mcp_set_enabled", {"cwd", "agent", "scope", "name", "on"},
          [](AppState& s, std::optional<PathArg> cwd, std::string agent, std::string scope, std::string name,
             bool on) -> NullAnswer {
            // File edits that may wait between tries: on the blocking pool.
            return done(Runtime::global().block_on([&] {
              return set_server_enabled(claude_config_paths(s.data_dir), folder_of(cwd), agent, scope, name, on);
            }));
          });
  d.async("plugins_mcp_add", {"cwd", "agent", "scope", "name", "spec"},
          [](AppState& s, std::optional<PathArg> cwd, std::string agent, std::string scope, std::string name,
             Json spec) -> NullAnswer {
            return done(Runtime::global().block_on(
                [&] { return add_server(claude_config_paths(s.data_dir), folder_of(cwd), agent, scope, name, spec); }));
          });
  d.async("plugins_mcp_test", {"cwd", "agent", "scope", "name", "approve"},
          [](AppState& s, std::optional<PathArg> cwd, std::string agent, std::string scope, std::string name,
             std::optional<std::string> approve) -> std::expected<McpTestAnswer, Failure> {
            // A stdio test waits up to half a minute for the server: on the
            // blocking pool, so the workers stay free for every other call.
            return Runtime::global().block_on([&] {
              return probe_mcp_server(claude_config_paths(s.data_dir), folder_of(cwd), agent, scope, name, approve);
            });
          });
  d.async("plugins_skill_add", {"cwd", "agent", "scope", "source"},
          [](AppState& s, std::optional<PathArg> cwd, std::string agent, std::string scope,
             std::string source) -> std::expected<SkillAdded, Failure> {
            // A copy of up to 50 MB: on the blocking pool.
            return TRY(Runtime::global().block_on([&] {
              return add_skill_folder(claude_config_paths(s.data_dir), folder_of(cwd), agent, scope, source);
            }));
          });
}

}  // namespace plugins

}  // namespace ondrel

/*
 * Saves and loads one JSON text at the application state's workspace_path, through two commands.
 * Saving refuses text that does not parse; loading answers an empty string when there is nothing
 * usable, so the caller of load_workspace gets no error.
 */
#include "workspace_store.hpp"

#include "keys_file.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "nofollow.hpp"
#include "platform/text.hpp"

namespace ondrel {

std::expected<void, std::string> write_workspace_file(const std::filesystem::path& path, const std::string& json) {
  auto parsed = json::parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  return write_file_atomic(path, json, {.mode = 0666, .sync_file = false});
}

std::string read_workspace_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  // A blank file is not damaged: it skips the parse and is returned as it is. Damaged text is
  // answered as empty whether or not moving it aside worked.
  if (!text::is_valid_utf8(*text) || (!text::trim(*text).empty() && !json::parse(*text))) {
    (void)move_damaged_aside(path);
    return {};
  }
  return std::move(*text);
}

void register_workspace_commands(Dispatcher& d) {
  d.sync("save_workspace", {"json"}, [](AppState& s, std::string json) -> Answer {
    auto saved = write_workspace_file(s.workspace_path, json);
    if (!saved) return std::unexpected(saved.error());
    return nullptr;
  });
  d.sync("load_workspace", {}, [](AppState& s) -> Answer { return read_workspace_file(s.workspace_path); });
}

}  // namespace ondrel

// The interface's own store files: keys.json and workspace.json.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/stores/keys_file.hpp"
#include "features/stores/workspace_store.hpp"

namespace ondrel {

namespace {

void register_keys_file_commands(Dispatcher& d) {
  d.sync("keys_file_load", {},
         []() -> std::expected<KeysFile, Failure> { return TRY(keys_file_load_at(keys_file_path())); });
  d.sync("keys_file_save", {"json"}, [](std::string json) -> NullAnswer {
    TRY(keys_file_save_at(keys_file_path(), json));
    return nullptr;
  });
}

void register_workspace_commands(Dispatcher& d) {
  d.sync("save_workspace", {"json"}, [](AppState& s, std::string json) -> NullAnswer {
    TRY(write_workspace_file(s.workspace_path, json));
    return nullptr;
  });
  // The workspace file's text as it was saved (empty when there is none).
  d.sync("load_workspace", {},
         [](AppState& s) -> std::expected<std::string, Failure> { return read_workspace_file(s.workspace_path); });
}

}  // namespace

namespace stores {

void register_commands(Dispatcher& d) {
  register_keys_file_commands(d);
  register_workspace_commands(d);
}

}  // namespace stores

}  // namespace ondrel

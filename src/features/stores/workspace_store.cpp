#include "features/stores/workspace_store.hpp"

#include "features/stores/keys_file.hpp"
#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

std::expected<void, std::string> write_workspace_file(const std::filesystem::path& path, const std::string& json) {
  auto parsed = json::parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  return write_file_atomic(path, json, {.mode = 0666, .sync_file = false});
}

std::string read_workspace_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  if (!text::is_valid_utf8(*text) || (!text::trim(*text).empty() && !json::parse(*text))) {
    (void)move_damaged_aside(path);
    return {};
  }
  return std::move(*text);
}

}  // namespace ondrel

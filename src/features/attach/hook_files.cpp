/*
 * Recognises the hook files in a folder by name alone and deletes the malformed or outdated ones.
 * The clean-up loop asks is_hook_file first, then is_well_formed_hook_file, and looks at age only
 * to decide about well-formed names and dot-prefixed temporaries.
 */
#include "features/attach/hook_files.hpp"

#include <cctype>

namespace ondrel {

namespace fs = std::filesystem;

namespace {

bool is_hook_file(std::string_view n) {
  return (n.starts_with("claude-hooks-qv-") || n.starts_with("queen-hooks-qv-")) && n.ends_with(".json");
}

}  // namespace

bool is_well_formed_hook_file(std::string_view n) {
  if (!is_hook_file(n)) return false;
  auto start = n.find("-qv-") + 4;
  // Cannot wrap below zero: both prefixes end in '-', so ".json" never overlaps them and the name
  // is at least start + 5 long.
  std::string_view mid = n.substr(start, n.size() - 5 - start);
  for (std::string_view mode : {"replace-", "hybrid-"}) {
    if (!mid.starts_with(mode)) continue;
    std::string_view hex = mid.substr(mode.size());
    if (hex.size() != 16) return false;
    for (char c : hex)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  return false;
}

void remove_old_hook_files(const fs::path& folder, std::chrono::seconds max_age) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    std::error_code e2;
    auto mtime = fs::last_write_time(it->path(), e2);
    // An unreadable time counts as not old, so such a file goes only when its name is malformed.
    bool old = !e2 && now - mtime > max_age;
    bool remove = false;
    if (is_hook_file(name)) remove = !is_well_formed_hook_file(name) || old;
    else if (name.starts_with('.') && name.find("-qv-") != std::string::npos && name.ends_with(".tmp")) remove = old;
    if (remove) fs::remove(it->path(), e2);
  }
}

}  // namespace ondrel

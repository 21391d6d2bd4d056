#include "features/attach/claude_config.hpp"

#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"

namespace ondrel {

std::filesystem::path claude_config_dir() {
  std::optional<std::string> dir;
  auto captured = last_login_env();
  if (captured && captured->contains("CLAUDE_CONFIG_DIR")) dir = captured->at("CLAUDE_CONFIG_DIR");
  else if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) dir = v;
  // Folder names are used as their bytes stand, UTF-8 or not.
  if (dir && !dir->empty()) return *dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".claude";
}

std::optional<Json> read_json_file(const std::filesystem::path& path, size_t limit) {
  auto bytes = read_file(path, limit);
  if (!bytes && bytes.error() == EFBIG) log_line("attach", "%s", read_file_error_text(path, EFBIG, limit).c_str());
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace ondrel

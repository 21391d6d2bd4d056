/*
 * Checks host and path arguments and works out configuration, data and transcript paths from
 * environment variables. user_config_dir receives its variable lookup as a function, which lets
 * read_tea_config lay a caller's variables over those of the process. local_transcript_path checks
 * the session id before the id becomes part of a file name, then tries the project's own folder
 * ahead of a search through its siblings.
 */
#include "base/places.hpp"

#include <cctype>
#include <filesystem>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

bool is_valid_host_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> normalize_host_arg(const std::optional<std::string>& host) {
  if (!host) return std::optional<std::string>{};
  std::string_view t = text::trim(*host);
  // The comparison is case-sensitive: " local " means this computer, while "Local" goes on as a
  // host name.
  if (t.empty() || t == "local") return std::optional<std::string>{};
  if (!is_valid_host_name(t)) return std::unexpected(std::string("invalid host"));
  return std::optional<std::string>(std::string(t));
}

std::expected<PathArg, std::string> PathArg::read(const Json& v) {
  auto text = TRY(json::json_value_text(v));
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("a path cannot contain a NUL byte"));
  return PathArg{std::move(text)};
}

std::string join_path(std::string_view folder, std::string_view piece) {
  if (piece.starts_with('/') || folder.empty()) return std::string(piece);
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += piece;
  return out;
}

std::string home_dir_or_root() { return text::env_text("HOME").value_or("/"); }

std::string downloads_dir() {
  std::string home = home_dir_or_root();
  std::string downloads = join_path(home, "Downloads");
  std::error_code ec;
  // With the error code overload a missing or unreadable folder counts as no folder instead of
  // throwing, so the home folder is returned.
  return std::filesystem::is_directory(downloads, ec) ? downloads : home;
}

std::vector<std::string> user_config_dir(std::string_view tool, const EnvLookup& lookup) {
  std::vector<std::string> out;
  if (auto xdg = lookup("XDG_CONFIG_HOME")) out.push_back(join_path(*xdg, tool));
  // Without HOME the two candidates below become relative paths, such as ".config/tea" for the
  // tool "tea".
  std::string home = lookup("HOME").value_or("");
  out.push_back(join_path(join_path(home, "Library/Application Support"), tool));
  out.push_back(join_path(join_path(home, ".config"), tool));
  return out;
}

std::optional<std::string> read_folder_config_yml(const std::string& folder) {
  auto content = read_file(join_path(folder, "config.yml"));
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

std::string read_tea_config(const std::optional<std::map<std::string, std::string>>& forge_env) {
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    // The fallback works per variable: a map holding only HOME still takes XDG_CONFIG_HOME from
    // the process.
    if (forge_env && !forge_env->empty()) {
      auto it = forge_env->find(std::string(name));
      if (it != forge_env->end()) return it->second;
    }
    return text::env_text(std::string(name).c_str());
  };
  std::string out;
  bool first = true;
  for (const auto& dir : user_config_dir("tea", lookup)) {
    auto content = read_folder_config_yml(dir);
    if (!content) continue;
    // The flag, not the length of `out`, decides on the separator, so an empty first file still
    // counts and a second text "a" gives "\na".
    if (!first) out += '\n';
    out += *content;
    first = false;
  }
  return out;
}

std::filesystem::path app_data_dir() {
  // A relative or undecodable XDG_DATA_HOME is not a place to keep data.
  const auto xdg = text::env_text("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else {
    base = std::filesystem::path(home_dir_or_root()) / ".local/share";
  }
  return base / std::string(kAppIdentifier);
}

}  // namespace ondrel

namespace ondrel {

std::filesystem::path claude_projects_dir() {
  namespace fs = std::filesystem;
  fs::path config;
  if (auto dir = text::env_text("CLAUDE_CONFIG_DIR")) config = *dir;
  else if (auto home = text::env_text("HOME")) config = fs::path(*home) / ".claude";
  else config = ".claude";
  return config / "projects";
}

// The result cannot be turned back into a path: "/srv/my_app" and "/srv/my-app" both become
// "-srv-my-app".
std::string project_folder_name(std::string_view folder) {
  std::string out;
  size_t i = 0;
  while (i < folder.size()) {
    unsigned char c = static_cast<unsigned char>(folder[i]);
    // Bytes from 0x80 up go to the decoder whatever the locale's isalnum says, so "/home/é"
    // becomes "-home--" with a single "-" for the two-byte letter.
    if (c < 0x80 && std::isalnum(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // One "-" per character, however many bytes it takes.
      text::next_code_point(folder, i);
      out += '-';
    }
  }
  return out;
}

bool is_transcript_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> local_transcript_path(std::string_view project, std::string_view session) {
  namespace fs = std::filesystem;
  if (!is_transcript_id(session)) return std::nullopt;
  const fs::path root = claude_projects_dir();
  const std::string file = std::string(session) + ".jsonl";
  std::error_code ec;
  fs::path direct = root / project_folder_name(project) / file;
  if (fs::exists(direct, ec)) return direct.string();
  fs::directory_iterator it(root, ec), end;
  // Failures to open or advance the listing land in `ec` and end the search without an exception.
  for (; !ec && it != end; it.increment(ec)) {
    fs::path candidate = it->path() / file;
    // Each probe has its own error code, because an error left in `ec` by one entry would stop the
    // whole loop.
    std::error_code e2;
    if (fs::exists(candidate, e2)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace ondrel

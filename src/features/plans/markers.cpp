#include "features/plans/markers.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/process.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kMarkers{
    ".ondrel-id",    "Cargo.toml",      "package.json",        "pyproject.toml", "go.mod",
    "composer.json", "settings.gradle", "settings.gradle.kts", "build.gradle"};

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool marks_a_project(const fs::path& level) {
  for (auto name : kMarkers)
    if (is_regular(level / name)) return true;
  std::error_code ec;
  fs::directory_iterator it(level, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".sln" && is_regular(it->path())) return true;
  return false;
}

// Where the walk up starts: the folder as an absolute path without "." and
// "..", so that it climbs through the folder's parents to the root and not
// through the words of its text ("p/.." is the folder holding p, and a
// relative folder's parents go on past its first name). An empty text is
// the current folder, as it is for git's "-C". None when the current folder
// cannot be told.
std::optional<fs::path> walk_start(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = folder.empty() ? fs::current_path(ec) : fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

bool has_markers_above(const fs::path& folder) {
  auto start = walk_start(folder);
  if (!start) return false;
  for (fs::path level = *start;; level = level.parent_path()) {
    if (marks_a_project(level)) return true;
    if (level == level.parent_path()) return false;
  }
}

// Only these five count as blank in git's answer; any other byte belongs to
// a character that names something.
bool is_blank(std::string_view out) { return out.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

bool names_an_origin(const std::string& folder) {
  auto run = process::run(process::Command::argv("git", {"-C", folder, "remote", "get-url", "origin"}));
  return run && run->success() && !is_blank(run->out);
}

}  // namespace

bool is_project_folder(const fs::path& folder) { return has_markers_above(folder) || names_an_origin(folder.string()); }

}  // namespace ondrel

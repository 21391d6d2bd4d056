#include "features/plans/markers.hpp"

#include <array>
#include <string_view>

#include "features/git/repo_facts.hpp"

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

}  // namespace

bool is_project_folder(const fs::path& folder) {
  for (fs::path level = folder;; level = level.parent_path()) {
    if (marks_a_project(level)) return true;
    if (level == level.parent_path() || level.parent_path().empty()) break;
  }
  return git::git_origin(folder.string()).has_value();
}

}  // namespace ondrel

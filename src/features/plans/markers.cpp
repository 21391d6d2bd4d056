#include "features/plans/markers.hpp"

#include <array>
#include <chrono>
#include <string_view>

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

bool has_origin(const fs::path& folder) {
  auto run = process::run(process::Command::argv("git", {"-C", folder.string(), "remote", "get-url", "origin"}),
                          {.capture_stderr = false, .time_limit = std::chrono::seconds(10)});
  if (!run || !run->success()) return false;
  for (char c : run->out)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return true;
  return false;
}

}  // namespace

bool is_project_folder(const fs::path& folder) {
  for (fs::path level = folder;; level = level.parent_path()) {
    if (marks_a_project(level)) return true;
    if (level == level.parent_path() || level.parent_path().empty()) break;
  }
  return has_origin(folder);
}

}  // namespace ondrel

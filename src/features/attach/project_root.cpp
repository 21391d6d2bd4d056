/*
 * Collects up to two candidate folders, climbs from each towards the filesystem root in search of
 * a marker, and creates an empty marker file in a candidate whose climb finds none. Excluded
 * folders end a climb early. A failed creation is logged and does not stop the loop.
 */
#include "features/attach/project_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkers[] = {".git",           "Cargo.toml",    "package.json", "go.mod",
                                         "pyproject.toml", "setup.py",      "pom.xml",      "build.gradle",
                                         "Makefile",       "project.godot", ".ondrel.toml", ".planning"};

bool has_marker(const fs::path& folder) {
  std::error_code ec;
  // A path that cannot be examined counts as absent: with an error code, exists answers false
  // instead of throwing.
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return fs::exists(folder / m, ec); });
}

bool inside_vcs_store(const fs::path& p) {
  return std::any_of(p.begin(), p.end(),
                     [](const fs::path& c) { return c == ".git" || c == ".svn" || c == ".hg" || c == ".jj"; });
}

std::optional<fs::path> resolved_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::vector<std::string> attach_project_root(const fs::path& folder) {
  std::vector<std::string> created;
  NonProjectFolders excluded = non_project_folders();
  if (!text::is_valid_utf8(folder.native())) return created;
  auto main = main_checkout_of(folder.native(), excluded);
  if (!main) return created;
  std::vector<fs::path> candidates{*main};
  if (auto c = resolved_path(folder);
      c && text::is_valid_utf8(c->native()) && *c != fs::path(*main) && !is_non_project_folder(excluded, *c))
    candidates.push_back(*c);
  // The main checkout goes first: a marker just created in /repo is found by the climb from
  // /repo/sub, so the subfolder gets none of its own.
  for (const auto& candidate : candidates) {
    if (inside_vcs_store(candidate)) continue;
    bool marked = false;
    for (fs::path at = candidate;; at = at.parent_path()) {
      if (is_non_project_folder(excluded, at)) break;
      if (has_marker(at)) {
        marked = true;
        break;
      }
      // The root is its own parent; without this test the climb could go on forever.
      if (at.parent_path() == at) break;
    }
    if (marked) continue;
    fs::path marker = candidate / ".ondrel.toml";
    // O_EXCL also refuses a dangling link, which exists() reports as absent; a name already taken
    // is not logged.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      created.push_back(marker.string());
    } else if (errno != EEXIST) {
      log_line("", "project marker %s: %s", marker.c_str(), std::strerror(errno));
    }
  }
  return created;
}

}  // namespace ondrel

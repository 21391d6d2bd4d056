#include "features/stop_sharing/share_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdFile = ".ondrel-id";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

bool holds_sln(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".sln" && regular_file(it->path())) return true;
  return false;
}

// A build file or a project id in the folder or any folder above it.
bool build_marker_above(const fs::path& start) {
  static const char* kNames[] = {kIdFile,         "Cargo.toml",      "package.json",        "pyproject.toml", "go.mod",
                                 "composer.json", "settings.gradle", "settings.gradle.kts", "build.gradle"};
  fs::path dir = start;
  while (true) {
    for (const char* name : kNames)
      if (regular_file(dir / name)) return true;
    if (holds_sln(dir)) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
}

bool project_marker(const fs::path& dir) {
  static const char* kNames[] = {
      ".git",          "Cargo.toml",      "package.json",   "go.work",     "pnpm-workspace.yaml",
      "lerna.json",    "nx.json",         "turbo.json",     ".projectile", "pyproject.toml",
      "setup.py",      "Makefile",        "CMakeLists.txt", "BUILD.bazel", "go.mod",
      "composer.json", "settings.gradle", "build.gradle"};
  std::error_code ec;
  for (const char* name : kNames)
    if (fs::exists(dir / name, ec)) return true;
  return false;
}

bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin(), p = parent.begin();
  for (; p != parent.end(); ++p, ++c)
    if (c == child.end() || *c != *p) return false;
  return true;
}

}  // namespace

bool is_share_id(std::string_view content) {
  std::string_view t = text::trim(content);
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool has_share_identity(const std::string& folder) {
  if (!folder.empty() && build_marker_above(fs::path(folder))) return true;
  process::Command git;
  git.program = "git";
  git.args = {"-C", folder, "remote", "get-url", "origin"};
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(30);
  auto run = process::run(git, opts);
  return run && run->success() && !text::trim(run->out).empty();
}

std::expected<void, std::string> give_share_identity(const std::string& folder, const std::string& home) {
  fs::path dir(folder);
  // 1. An id file of the folder's own decides, and is never rewritten.
  struct stat st{};
  if (!folder.empty() && ::lstat((dir / kIdFile).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("taken"));
    auto content = read_file_bounded(dir / kIdFile, 4096);
    if (content && *content && is_share_id(**content)) return {};
    return std::unexpected(std::string("taken"));
  }
  // 2. Recognised by a build file here or above.
  if (!folder.empty() && build_marker_above(dir)) return {};
  // 3. An absolute path to an existing folder.
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) return std::unexpected(std::string("missing"));
  fs::path real = fs::canonical(dir, ec);
  if (ec) return std::unexpected(std::string("missing"));
  // 4. Never the home folder, the top folder or a folder above home.
  fs::path real_home = fs::canonical(fs::path(home), ec);
  if (ec || real == real_home || real == real.root_path() || inside(real_home, real))
    return std::unexpected(std::string("broad"));
  // 5. Inside another project below home (or below the top folder).
  for (fs::path up = real.parent_path(); up != real_home && up != up.root_path() && up.has_relative_path();
       up = up.parent_path())
    if (project_marker(up)) return std::unexpected(std::string("inside"));
  // 6. A new id, placed without ever replacing an existing file.
  UniqueFd dfd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected("write: " + std::error_code(errno, std::generic_category()).message());
  std::string id = new_random_token() + "\n";
  NofollowOutcome out = write_file_at(dfd.get(), kIdFile, id, 0666, false);
  if (out.code == NofollowCode::done) return {};
  if (out.code == NofollowCode::exists) return std::unexpected(std::string("write: ") + std::strerror(EEXIST));
  return std::unexpected("write: " + std::error_code(out.error ? out.error : EIO, std::generic_category()).message());
}

}  // namespace ondrel

#include "features/stop_sharing/share_identity.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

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

}  // namespace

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

}  // namespace ondrel

#include "features/project/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGit = "/usr/bin/git";
constexpr const char* kMarker = ".ondrel-id";

const char* const kBuildFiles[] = {".ondrel-id",  "Cargo.toml",    "package.json",    "pyproject.toml",
                                   "go.mod",      "composer.json", "settings.gradle", "settings.gradle.kts",
                                   "build.gradle"};
const char* const kProjectFiles[] = {
    ".git",          "Cargo.toml",      "package.json",   "go.work",     "pnpm-workspace.yaml",
    "lerna.json",    "nx.json",         "turbo.json",     ".projectile", "pyproject.toml",
    "setup.py",      "Makefile",        "CMakeLists.txt", "BUILD.bazel", "go.mod",
    "composer.json", "settings.gradle", "build.gradle"};

bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_following(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Output of git with the arguments after "-C folder" when it succeeds.
std::optional<std::string> git_answer(const char* program, const std::string& folder, std::vector<std::string> args,
                                      bool capture_err = true) {
  args.insert(args.begin(), {"-C", folder});
  auto r = process::run(process::Command::argv(program, std::move(args)), {.capture_stderr = capture_err});
  if (!r || !r->success()) return std::nullopt;
  return std::string(text::trim(process::utf8_lossy(r->out)));
}

bool has_sln_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // "x.sln" has the extension; ".sln" alone is a name without one.
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "sln") return true;
  }
  return false;
}

// Whether anything has one of the names in the folder (links followed).
bool holds_any(const fs::path& dir, std::span<const char* const> names) {
  for (const char* n : names)
    if (exists_following(dir / n)) return true;
  return false;
}

}  // namespace

bool is_project_marker(std::string_view t) {
  t = text::trim(t);
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> git_common_dir_root(const std::string& folder) {
  if (!is_dir(folder)) return std::string("-");
  auto out = git_answer(kGit, folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out || !out->ends_with("/.git")) return std::nullopt;
  return out->substr(0, out->size() - 5);
}

std::vector<std::optional<std::string>> git_toplevels(const std::vector<std::string>& folders) {
  std::vector<std::optional<std::string>> out;
  for (const auto& f : folders) {
    // A name with a NUL byte names no folder (the system would read a shorter one).
    if (f.find('\0') != std::string::npos) {
      out.push_back(std::nullopt);
      continue;
    }
    auto top = git_answer("git", f, {"rev-parse", "--show-toplevel"}, false);
    if (top && !top->empty() && top->front() == '/') out.push_back(*top);
    else out.push_back(std::nullopt);
  }
  return out;
}

std::optional<std::string> give_project_id(const std::string& folder, const std::string& home) {
  // A name with a NUL byte names no folder (the system would read a shorter one).
  if (folder.find('\0') != std::string::npos) return "missing";
  const fs::path f(folder);
  // An existing marker, never followed.
  struct stat st{};
  if (::lstat((f / kMarker).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "taken";
    auto content = read_file(f / kMarker, 4096);
    if (!content || !text::is_valid_utf8(*content) || !is_project_marker(*content)) return "taken";
    return std::nullopt;
  }
  // Already recognisable as a project.
  for (fs::path a = f;; a = a.parent_path()) {
    if (holds_any(a.empty() ? "." : a, kBuildFiles) || has_sln_entry(a.empty() ? "." : a)) return std::nullopt;
    if (a.empty() || a == a.parent_path()) break;
  }
  // A real folder, not the home folder or above it.
  if (!f.is_absolute() || !is_dir(folder)) return "missing";
  std::error_code ec;
  fs::path cf = fs::canonical(f, ec);
  if (ec) return "missing";
  fs::path ch = fs::canonical(home, ec);
  if (ec) return "broad";
  auto inside = [](const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
      if (i == inner.end() || *i != *o) return false;
    return true;
  };
  if (cf == ch || cf == cf.root_path() || inside(ch, cf)) return "broad";
  // Inside an enclosing project below the home folder.
  for (fs::path a = cf.parent_path(); a != ch && a != a.root_path(); a = a.parent_path())
    if (holds_any(a, kProjectFiles)) return "inside";
  // Write it: a temporary file linked into place, never over a marker.
  const std::string id = new_random_token();
  const std::string nonce = new_random_token().substr(0, 12);
  const fs::path tmp = cf / (std::string(kMarker) + "." + nonce + ".tmp");
  const fs::path marker = cf / kMarker;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return os_error_text(errno);
  std::optional<std::string> answer;
  std::string body = id + "\n";
  if (::write(fd.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size())) answer = os_error_text(errno);
  else if (::fsync(fd.get()) != 0) answer = os_error_text(errno);
  fd.reset();
  if (!answer && ::link(tmp.c_str(), marker.c_str()) != 0) {
    int err = errno;
    struct stat mst{};
    if (err == EEXIST || ::lstat(marker.c_str(), &mst) == 0) answer = os_error_text(err);
    else if (::rename(tmp.c_str(), marker.c_str()) != 0) answer = os_error_text(errno);
  }
  ::unlink(tmp.c_str());
  return answer;
}

Json ProjectInfo::to_json() const { return write_record(*this); }

uint64_t linked_worktree_count(std::string_view listing) {
  uint64_t count = 0;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 9 && line.starts_with("worktree ")) ++count;
    start = end + 1;
  }
  return count > 0 ? count - 1 : 0;
}

std::vector<std::string> usable_worktree_paths(std::string_view listing) {
  // Blocks are separated by blank lines; a bare main repository has no
  // files to work in, and a prunable worktree's folder is gone, so neither
  // is offered as a place to work.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find("\n\n", start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view block = listing.substr(start, end - start);
    std::optional<std::string> path;
    bool first = true, dropped = false;
    size_t ls = 0;
    while (ls <= block.size() && !dropped) {
      size_t le = block.find('\n', ls);
      if (le == std::string_view::npos) le = block.size();
      std::string_view line = block.substr(ls, le - ls);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ls = le + 1;
      // Lines are recognised trimmed; the path itself keeps a blank at its
      // end, since a folder name may end in one.
      std::string_view word = text::trim(line);
      if (word.empty()) continue;
      if (first) {
        first = false;
        if (word.size() < 9 || !word.starts_with("worktree ")) dropped = true;
        else path = std::string(text::trim_start(line).substr(9));
      } else if (word == "bare" || word.starts_with("prunable")) {
        dropped = true;
      }
    }
    if (path && !dropped) out.push_back(*path);
    start = end + 2;
  }
  return out;
}

ProjectInfo project_facts(const std::string& folder) {
  ProjectInfo info;
  // A name with a NUL byte names no folder (the system would read a shorter one).
  if (folder.find('\0') != std::string::npos || !is_dir(folder)) return info;
  info.exists = true;
  if (!git_answer(kGit, folder, {"rev-parse", "--git-dir"})) return info;
  info.repo = true;
  if (auto list = git_answer(kGit, folder, {"worktree", "list", "--porcelain"})) {
    info.worktrees = linked_worktree_count(*list);
    info.worktree_paths = usable_worktree_paths(*list);
  }
  if (auto branch = git_answer(kGit, folder, {"branch", "--show-current"}); branch && !branch->empty())
    info.branch = *branch;
  return info;
}

}  // namespace ondrel

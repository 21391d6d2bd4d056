/*
 * Copies a picked folder into the skills folder of Claude Code or Codex so that it appears there
 * in one step. add_skill_folder checks the source, the name and the destination before it writes
 * anything; copy_skill_folder then fills a hidden temporary folder beside the target and renames
 * it into place. The tree is walked through open descriptors, refusing links, with one Budget
 * counted down across all levels. Errors inside the copy leave the temporary folder behind for
 * add_skill_folder to remove.
 */
#include "features/plugins/skill_add.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;
namespace fs = std::filesystem;

namespace {

// The figures are spelled out here while Budget takes its limits from constants, so both have to
// change together.
constexpr std::string_view kTooBig = "The folder holds more than 2000 files or 50 MB; a skill is smaller.";

std::string os_error(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// A rename that never replaces the target; where the system has none, a
// look at the target and a plain rename.
int rename_keeping_target(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three mean that the kernel or file system lacks the flag; any other error, EEXIST
  // included, is the real answer.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  struct stat st{};
  // Not following links makes a dangling link at the target count as taken.
  if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

// Follows links, so a skills folder that is itself a link to a folder is accepted.
bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder and its missing parents (mode 0777 before the umask);
// answers 0 or the errno of the mkdir that failed, so a file in the way
// reads as the system tells it ("File exists").
int make_folder_with_parents(const fs::path& p) {
  if (p.empty()) return 0;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  int err = errno;
  // Only ENOENT, a missing parent, leads upwards. For ".codex/skills" without ".codex", the first
  // mkdir fails, the recursion makes ".codex" and the second mkdir makes "skills". A folder
  // already there counts as success.
  if (err != ENOENT) return is_folder(p) ? 0 : err;
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return err;
  if (int up = make_folder_with_parents(parent); up != 0) return up;
  if (::mkdir(p.c_str(), 0777) == 0) return 0;
  err = errno;
  // Another process may have made the folder between the two attempts, which is just as good.
  return is_folder(p) ? 0 : err;
}

std::string link_text(const std::string& rel) {
  return rel + " is a link; a skill is copied only with plain files and folders.";
}

// Passed by reference through the whole recursion, so the limits hold for the skill and not for
// each folder.
struct Budget {
  uint64_t entries = kSkillCopyEntries;
  uint64_t bytes = kSkillCopyBytes;
};

// Reads from the descriptor the caller opened and checked, and leaves closing it to the caller. A
// failure can leave a partial file.
std::expected<void, std::string> copy_file(int src, const fs::path& dest, Budget& budget) {
  // O_EXCL makes a file already at this place an error instead of overwriting it.
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(tilde_display(dest) + ": " + os_error(errno));
  uint64_t copied = 0;
  char buf[65536];
  while (copied <= budget.bytes) {
    // Asks for up to one byte beyond the budget to tell full from too big. With 10 bytes left, a
    // 10-byte file ends on an empty read and passes, while an 11th byte ends the loop and fails
    // below. The loop condition keeps the subtraction from wrapping.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, budget.bytes + 1 - copied));
    ssize_t n = ::read(src, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(tilde_display(dest) + ": " + os_error(errno));
    if (n == 0) break;
    // A write may take fewer bytes than offered, so it goes on from where the last one stopped.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(tilde_display(dest) + ": " + os_error(errno));
      done += w;
    }
    copied += static_cast<uint64_t>(n);
  }
  if (copied > budget.bytes) return std::unexpected(std::string(kTooBig));
  budget.bytes -= copied;
  return {};
}

// dest must already exist, which is why both callers make it first. rel is the path inside the
// skill, used for messages, and is empty at the top.
std::expected<void, std::string> copy_skill_tree(int dir_fd, const std::string& rel, const fs::path& dest,
                                                 Budget& budget) {
  std::vector<std::string> names;
  {
    // closedir also closes the descriptor it was given, and dir_fd is still needed for the entries
    // below, so the listing works on a duplicate.
    int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
      // Saved first because close may change errno.
      int err = errno;
      if (dup >= 0) ::close(dup);
      return std::unexpected(rel + ": " + os_error(err));
    }
    // readdir answers null both at the end and on an error: errno tells
    // them apart, and a listing cut short is an error, not a smaller skill.
    int err = 0;
    for (;;) {
      errno = 0;
      auto* e = ::readdir(d);
      if (!e) {
        err = errno;
        break;
      }
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    if (err != 0) return std::unexpected(rel + ": " + os_error(err));
  }
  // A fixed order makes the same folder stop at the same entry each time.
  std::sort(names.begin(), names.end());
  // Refuses an oversized folder before copying any of its entries.
  if (names.size() > budget.entries) return std::unexpected(std::string(kTooBig));
  for (const auto& name : names) {
    // Subfolders draw on the same count. With 5 left and 3 names, the first check passes; if the
    // first name is a folder of 4 entries, nothing is left for the second.
    if (budget.entries == 0) return std::unexpected(std::string(kTooBig));
    --budget.entries;
    std::string entry_rel = rel.empty() ? name : rel + "/" + name;
    fs::path entry_dest = dest / name;
    struct stat seen{};
    // Looks at the entry itself and not at what a link leads to, so the next test can see links.
    if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(entry_rel + ": " + os_error(errno));
    if (S_ISLNK(seen.st_mode)) return std::unexpected(link_text(entry_rel));
    bool folder = S_ISDIR(seen.st_mode);
    if (!folder && !S_ISREG(seen.st_mode)) continue;  // pipes, sockets, devices are passed over
    // The entry may have been swapped since the look above: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer.
    int flags = folder ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                       : (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    UniqueFd fd(::openat(dir_fd, name.c_str(), flags));
    if (!fd) {
      int err = errno;
      // A link met by these flags shows up as one of these errors, so it gets the same sentence as
      // a link seen earlier.
      if (err == ENOTDIR || err == EMLINK || err == ELOOP) return std::unexpected(link_text(entry_rel));
      return std::unexpected(entry_rel + ": " + os_error(err));
    }
    struct stat now{};
    if (::fstat(fd.get(), &now) != 0) return std::unexpected(entry_rel + ": " + os_error(errno));
    // Compares the opened object with the one looked at by name; from here on only the descriptor
    // is used.
    if ((now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT))
      return std::unexpected(entry_rel + " changed while it was copied.");
    if (folder) {
      if (::mkdir(entry_dest.c_str(), 0777) != 0)
        return std::unexpected(tilde_display(entry_dest) + ": " + os_error(errno));
      if (auto r = copy_skill_tree(fd.get(), entry_rel, entry_dest, budget); !r) return r;
    } else if (auto r = copy_file(fd.get(), entry_dest, budget); !r) {
      return r;
    }
  }
  return {};
}

// Does not follow links, so a SKILL.md that is a link does not count.
bool skill_file_is_regular(const fs::path& folder) {
  struct stat st{};
  return ::lstat((folder / "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string no_skill_file_text(const std::string& source) {
  return tilde_display(source) + " has no SKILL.md: a skill is a folder with a SKILL.md that says what it is for.";
}

// Expects the skills folder to exist and temp not to. The rename comes last, so nothing shows
// under the skill's name until the copy is complete.
std::expected<void, std::string> copy_skill_folder(const fs::path& resolved, const std::string& source,
                                                   const fs::path& temp, const fs::path& target, const fs::path& skills,
                                                   const std::string& name) {
  if (::mkdir(temp.c_str(), 0777) != 0) return std::unexpected(tilde_display(temp) + ": " + os_error(errno));
  Budget budget;
  // The path was already resolved, so a link here means that it changed since.
  UniqueFd src(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) {
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) return std::unexpected(link_text(resolved.string()));
    return std::unexpected(tilde_display(resolved) + ": " + os_error(err));
  }
  if (auto r = copy_skill_tree(src.get(), "", temp, budget); !r) return r;
  // Checked again on the copy, because the source may have changed since the first check and the
  // copy is what gets installed.
  if (!skill_file_is_regular(temp)) return std::unexpected(no_skill_file_text(source));
  UniqueFd parent(::open(skills.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(tilde_display(target) + ": " + os_error(errno));
  int err = rename_keeping_target(parent.get(), temp.filename().string(), name);
  // A plain rename onto a folder with contents reports ENOTEMPTY, which also means that the name
  // is taken.
  if (err == EEXIST || err == ENOTEMPTY)
    return std::unexpected(tilde_display(skills) + " already has a skill named " + name + ".");
  if (err != 0) return std::unexpected(tilde_display(target) + ": " + os_error(err));
  return {};
}

}  // namespace

std::expected<SkillAdded, std::string> add_skill_folder(const ConfigPaths& paths, const std::optional<fs::path>& cwd,
                                                        const std::string& agent, const std::string& scope,
                                                        const std::string& source) {
  std::error_code ec;
  // A relative path is refused, as it would depend on the process's current folder. A link to a
  // folder may be picked.
  if (!source.starts_with("/") || !fs::is_directory(source, ec)) return std::unexpected("Pick a folder.");
  if (!skill_file_is_regular(source)) return std::unexpected(no_skill_file_text(source));
  // "/a/b/" has an empty last part, so its parent "/a/b" is taken. The root has no name at all and
  // is refused below.
  fs::path src_path(source);
  while (src_path.has_relative_path() && src_path.filename().empty()) src_path = src_path.parent_path();
  // The name comes from the path as picked, so a link "notes" leading to "/x/v2" is added as
  // notes.
  std::string name = src_path.has_relative_path() ? utf8_lossy(src_path.filename().native()) : "";
  // Refusing a leading dot rules out ".." and keeps skill names apart from the temporary folders.
  bool good = !name.empty() && name.size() <= 64 && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
  });
  if (!good) return std::unexpected(name + ": a skill folder's name has letters, digits, _ - and . only.");
  if ((agent != "claude" && agent != "codex") || (scope != "user" && scope != "project"))
    return std::unexpected("Skills are added for Claude Code or Codex.");
  fs::path skills;
  if (scope == "project") {
    if (!cwd) return std::unexpected("Open a project to add a skill to it.");
    TRY(check_project_folder(paths.workspace_file, *cwd));
    skills = agent == "claude" ? *cwd / ".claude" / "skills" : *cwd / ".agents" / "skills";
  } else {
    skills = agent == "claude" ? paths.claude_dir / "skills" : fs::path(paths.home) / ".codex" / "skills";
  }
  fs::path target = skills / name;
  struct stat st{};
  // An early answer before any copying; the rename at the end checks again.
  if (::lstat(target.c_str(), &st) == 0)
    return std::unexpected(tilde_display(skills) + " already has a skill named " + name + ".");
  fs::path resolved = fs::canonical(source, ec);
  if (ec) return std::unexpected(tilde_display(source) + ": " + os_error(ec.value()));
  // Compares whole path parts. The source "/u/.claude" matches every part it has against
  // "/u/.claude/skills" and is refused, since the copy would walk into its own temporary folder;
  // "/u/.cl" differs at its last part. If the skills folder does not exist yet, nothing can hold
  // it.
  if (auto real_skills = fs::canonical(skills, ec); !ec) {
    auto r = real_skills.begin();
    bool inside = true;
    for (const auto& part : resolved) {
      if (r == real_skills.end() || *r != part) {
        inside = false;
        break;
      }
      ++r;
    }
    if (inside) return std::unexpected("The skill folder holds the skills folder itself.");
  }
  if (int err = make_folder_with_parents(skills); err != 0)
    return std::unexpected(tilde_display(skills) + ": " + os_error(err));
  // Kept in the skills folder because a rename cannot cross file systems. The result looks like
  // ".notes.adding-4711".
  fs::path temp = skills / ("." + name + ".adding-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, on which the mkdir in
  // copy_skill_folder would fail.
  fs::remove_all(temp, ec);
  if (auto copied = copy_skill_folder(resolved, source, temp, target, skills, name); !copied) {
    // The one clean-up for every failure of the copy; its own error is ignored so that the copy's
    // is reported.
    fs::remove_all(temp, ec);
    return std::unexpected(copied.error());
  }
  return SkillAdded{name, tilde_display(target)};
}

// The same operation with its answer as JSON; a refusal passes through unchanged.
std::expected<Json, std::string> add_skill(const ConfigPaths& paths, const std::optional<fs::path>& cwd,
                                           const std::string& agent, const std::string& scope,
                                           const std::string& source) {
  return write_record(TRY(add_skill_folder(paths, cwd, agent, scope, source)));
}

}  // namespace ondrel::plugins

/*
 * Turns git's raw comparison of two trees into the changes to make in the worktree and the paths
 * to leave alone. diff_trees runs git and hands the output to read_tree_diff, which first parses
 * it into entries and then sorts them in a second pass. The sorting looks at the disk as it is at
 * that moment, so the result fits only while the worktree stays unchanged.
 */
#include "features/rewind/tree_diff.hpp"

#include <sys/stat.h>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/review/state.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) at = text.size();
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

bool exists_nofollow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Some folder above the path's last part is now a symbolic link.
bool under_linked_folder(const fs::path& folder, const std::string& path) {
  auto parts = split_on(path, '/');
  fs::path at = folder;
  // The last part is left out because it is the entry itself: for "a/b/c" only "a" and "a/b" are
  // examined.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<TreeDiff, std::string> read_tree_diff(const fs::path& folder, std::string_view raw) {
  const std::string text = text::utf8_lossy(raw);
  std::vector<std::string> fields;
  for (auto& f : split_on(text, '\0'))
    if (!f.empty()) fields.push_back(std::move(f));
  std::vector<TreeChange> entries;
  // With --no-renames a description is followed by exactly one path, so the fields come in pairs:
  // ":100644 100644 1a2b 3c4d M", then "src/x.c".
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view desc = fields[i];
    while (!desc.empty() && desc.front() == ':') desc.remove_prefix(1);
    auto parts = split_on(desc, ' ');
    auto part = [&](size_t k) { return k < parts.size() ? parts[k] : std::string(); };
    TreeChange c;
    c.src_mode = part(0);
    c.dst_mode = part(1);
    c.src_id = part(2);
    c.dst_id = part(3);
    const std::string status = part(4);
    c.status = status.empty() ? 'M' : status[0];
    c.path = fields[i + 1];
    entries.push_back(std::move(c));
  }
  // Collected before the sorting pass because an added path can come ahead of the deletion it
  // belongs to. The pointers lead into entries, which must not grow from here on.
  std::vector<const TreeChange*> deleted;
  for (const auto& c : entries)
    if (c.dst_mode == "000000") deleted.push_back(&c);

  TreeDiff diff;
  for (auto& c : entries) {
    // 160000 is git's mode for a submodule, whose files aren't part of this repository's trees.
    // Below a linked folder, a write would land wherever the link leads.
    if (c.src_mode == "160000" || c.dst_mode == "160000" || under_linked_folder(folder, c.path)) {
      diff.left.push_back(c.path);
      continue;
    }
    // A path that doesn't resolve ends the whole diff with an error instead of joining left.
    auto full = TRY(review::resolve_in_worktree(folder, c.path));
    c.full_path = full;
    if (c.status == 'A' && exists_nofollow(c.full_path)) {
      // Something stands where the point has a file. Only a file that going
      // back deletes anyway (the same file under another letter case) may
      // be replaced; anything else (an ignored file, a folder) is left.
      bool replaced_anyway = false;
      // If "Readme" is deleted and "README" added on a file system that ignores case, both names
      // reach one inode, so the addition stays a change. Where case counts, they are separate
      // files and the addition is left.
      const std::string lower = text::unicode_lower(c.path);
      for (const TreeChange* d : deleted) {
        if (text::unicode_lower(d->path) != lower) continue;
        auto other = review::resolve_in_worktree(folder, d->path);
        if (other && same_folder(*other, c.full_path)) {
          replaced_anyway = true;
          break;
        }
      }
      if (!replaced_anyway) {
        diff.left.push_back(c.path);
        continue;
      }
    }
    diff.changes.push_back(c);
  }
  return diff;
}

std::expected<TreeDiff, std::string> diff_trees(const OpLimit& limit, const fs::path& folder,
                                                const std::string& from_tree, const std::string& to_tree) {
  if (from_tree == to_tree) return TreeDiff{};
  auto raw = TRY(rewind_git(limit, folder, {"diff-tree", "-r", "-z", "--no-renames", "--raw", from_tree, to_tree}));
  return read_tree_diff(folder, raw);
}

}  // namespace ondrel::rewind

// Worktree snapshots as git trees (tracked and untracked files alike,
// through a temporary index so the repository's own index is only read),
// the changed files between two trees with their line counts, and the tree
// and blob readers the file view, reject and undo build on. On a host every
// git run and file operation goes through the host file service.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/review/store.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

inline constexpr uint64_t kSnapshotFileLimit = 20'971'520;
inline constexpr uint64_t kBlobLimit = 2'097'152;

struct TurnFile {
  std::string path;
  std::string status;
  uint32_t add = 0, del = 0;
  bool binary = false, special = false, own = false;

  static constexpr std::string_view record_name = "TurnFile";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using F = TurnFile;
    return std::tuple{required("path", &F::path), required("status", &F::status), required("add", &F::add),
                      required("del", &F::del),   required("binary", &F::binary), required("special", &F::special),
                      required("own", &F::own)};
  }
};
Json turn_file_json(const TurnFile& f);

struct TreeEntry {
  std::string mode, id;
  std::optional<uint64_t> size;
};

// Bytes of a blob, absent, or too large (with the tree's size).
struct BlobRead {
  enum class Kind { absent, too_large, bytes };
  Kind kind = Kind::absent;
  uint64_t size = 0;
  std::string bytes;
};

using WorktreeKey = std::pair<Host, std::string>;
WorktreeKey worktree_key(const Host& host, const std::string& root);
bool same_worktree(const WorktreeKey& a, const WorktreeKey& b);

struct LastSnapshot {
  std::string tree;
  uint64_t at = 0;
};
std::optional<LastSnapshot> last_snapshot(const WorktreeKey& key);
void forget_last_snapshots_for_tests();
// How many snapshots have been written in this run (tests and benchmarks).
uint64_t snapshot_count();

bool is_tree_id(std::string_view text);

std::expected<std::string, std::string> run_git(HostFileService& host_files, const Host& host,
                                                const std::string& folder, const std::vector<std::string>& args,
                                                const std::optional<std::string>& index_file = std::nullopt);
std::expected<std::string, std::string> run_git_text(HostFileService& host_files, const Host& host,
                                                     const std::string& folder, const std::vector<std::string>& args);

std::optional<std::string> worktree_root(HostFileService& host_files, const Host& host, const std::string& folder);
std::vector<std::string> paths_over_size_limit(HostFileService& host_files, const Host& host, const std::string& root,
                                               const std::vector<std::string>& paths);
std::expected<std::string, std::string> snapshot_worktree_tree(HostFileService& host_files, const Host& host,
                                                               const std::string& root);

std::expected<std::vector<std::string>, std::string> changed_paths(HostFileService& host_files, const Host& host,
                                                                   const std::string& root, const std::string& a,
                                                                   const std::string& b);
std::expected<std::vector<TurnFile>, std::string> turn_files(HostFileService& host_files, const Host& host,
                                                             const std::string& root, const std::string& start,
                                                             const std::string& end,
                                                             const std::vector<std::string>& touched);

std::expected<std::optional<TreeEntry>, std::string> tree_entry(HostFileService& host_files, const Host& host,
                                                                const std::string& root, const std::string& tree,
                                                                const std::string& path);
std::optional<std::string> tree_entry_mode(HostFileService& host_files, const Host& host, const std::string& root,
                                           const std::string& tree, const std::string& path);
bool is_special_mode(const std::optional<std::string>& mode);
std::expected<BlobRead, std::string> blob_at(HostFileService& host_files, const Host& host, const std::string& root,
                                             const std::string& tree, const std::string& path, bool capped = true);
bool is_too_large(HostFileService& host_files, const Host& host, const std::string& root, const std::string& path);
// Bytes, absent (missing or not a file), or "The file cannot be read (…).".
std::expected<std::optional<std::string>, std::string> read_whole_file(HostFileService& host_files, const Host& host,
                                                                       const std::string& path);

}  // namespace ondrel::review

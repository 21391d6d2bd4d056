// One read of a folder's repository for the git panel: branch and upstream,
// changed files, recent commits, worktrees, remotes, the default branch,
// whether a merge runs, and which forge tools are installed. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/git/repo_facts.hpp"
#include "records/record.hpp"

namespace ondrel::git {

// Filled by parse_porcelain_status from the "# branch." lines. Text is kept as git wrote it, so
// head reads "(detached)" off a branch and oid "(initial)" before the first commit. ahead and
// behind are 0 both when level with the upstream and when git gave no counts.
struct BranchInfo {
  std::optional<std::string> head, oid, upstream;
  uint64_t ahead = 0, behind = 0;

  static constexpr std::string_view record_name = "BranchInfo";
  // Equals the number of entries in fields(), as in the other records here; a new field changes
  // both.
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("head", &BranchInfo::head), required("oid", &BranchInfo::oid),
                      required("upstream", &BranchInfo::upstream), required("ahead", &BranchInfo::ahead),
                      required("behind", &BranchInfo::behind)};
  }
};

// One changed path. x is the index side and y the working tree side, each one letter, with "." for
// unchanged. A conflict carries "U" twice and an untracked path "?" twice; both set unstaged and
// leave staged false, so those two flags alone don't tell the kind of change.
struct StatusEntry {
  std::string path;
  // The path before a rename or copy; empty for other entries.
  std::optional<std::string> orig;
  std::string x, y;
  bool staged = false, unstaged = false, untracked = false, conflict = false, submodule = false, nested = false;

  static constexpr std::string_view record_name = "StatusEntry";
  static constexpr std::size_t array_min = 10;
  static constexpr auto fields() {
    return std::tuple{required("path", &StatusEntry::path),
                      required("orig", &StatusEntry::orig),
                      required("x", &StatusEntry::x),
                      required("y", &StatusEntry::y),
                      required("staged", &StatusEntry::staged),
                      required("unstaged", &StatusEntry::unstaged),
                      required("untracked", &StatusEntry::untracked),
                      required("conflict", &StatusEntry::conflict),
                      required("submodule", &StatusEntry::submodule),
                      required("nested", &StatusEntry::nested)};
  }
};

// sha is git's abbreviated hash. at is the commit time, not the author's, in milliseconds since
// the Unix epoch, and 0 when it could not be read.
struct LogEntry {
  std::string sha, subject, author;
  uint64_t at = 0;

  static constexpr std::string_view record_name = "LogEntry";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("sha", &LogEntry::sha), required("subject", &LogEntry::subject),
                      required("author", &LogEntry::author), required("at", &LogEntry::at)};
  }
};

// One block of git's worktree list. head is cut to seven bytes, branch loses its leading
// refs/heads/ and stays empty for a detached or bare worktree.
struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch, head;
  bool detached = false, locked = false, prunable = false, bare = false;

  static constexpr std::string_view record_name = "WorktreeEntry";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    return std::tuple{required("path", &WorktreeEntry::path),     required("branch", &WorktreeEntry::branch),
                      required("head", &WorktreeEntry::head),     required("detached", &WorktreeEntry::detached),
                      required("locked", &WorktreeEntry::locked), required("prunable", &WorktreeEntry::prunable),
                      required("bare", &WorktreeEntry::bare)};
  }
};

// Whether each program was found on the path, not whether it works or is signed in.
struct ForgeTools {
  bool gh = false, glab = false, curl = false;

  static constexpr std::string_view record_name = "ForgeTools";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("gh", &ForgeTools::gh), required("glab", &ForgeTools::glab),
                      required("curl", &ForgeTools::curl)};
  }
};

// Outside a repository the overview is only this.
struct NoRepository {
  // A constant under the same key as in RepositoryOverview, so a reader of the JSON can tell the
  // two answers apart before looking at other keys.
  Always<false> repo;

  static constexpr std::string_view record_name = "NoRepository";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("repo", &NoRepository::repo)}; }
};

// The answer inside a repository. branch, files, log and worktrees stay at their defaults when
// their git command gives nothing, so an empty list can mean a failed read as well as nothing to
// list.
struct RepositoryOverview {
  Always<true> repo;
  std::string root;
  BranchInfo branch;
  bool merging = false;
  std::vector<StatusEntry> files;
  std::vector<WorktreeEntry> worktrees;
  std::vector<Remote> remotes;
  // Written as defaultBranch; the other keys repeat the member's name.
  std::optional<std::string> default_branch;
  std::vector<LogEntry> log;
  ForgeTools tools;

  static constexpr std::string_view record_name = "RepositoryOverview";
  static constexpr std::size_t array_min = 10;
  static constexpr auto fields() {
    return std::tuple{required("repo", &RepositoryOverview::repo),
                      required("root", &RepositoryOverview::root),
                      required("branch", &RepositoryOverview::branch),
                      required("merging", &RepositoryOverview::merging),
                      required("files", &RepositoryOverview::files),
                      required("worktrees", &RepositoryOverview::worktrees),
                      required("remotes", &RepositoryOverview::remotes),
                      required("defaultBranch", &RepositoryOverview::default_branch),
                      required("log", &RepositoryOverview::log),
                      required("tools", &RepositoryOverview::tools)};
  }
};
using OverviewAnswer = std::variant<NoRepository, RepositoryOverview>;

// "status --porcelain=v2 -z" output, with or without "--branch".
std::pair<BranchInfo, std::vector<StatusEntry>> parse_porcelain_status(std::string_view bytes);
// xy holds git's two letters and sub its submodule field. "R." with an orig gives a staged rename.
// conflict, untracked and nested stay false, since parse_porcelain_status builds those entries
// itself.
StatusEntry status_entry(std::string_view xy, std::string_view sub, std::string path, std::optional<std::string> orig);
// "%h\x1f%s\x1f%an\x1f%ct"; none unless exactly four fields.
std::optional<LogEntry> parse_log_line(std::string_view line);
// "worktree list --porcelain" output.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view bytes);

// Looked up once a minute at most.
ForgeTools forge_tools();

Json to_json(const BranchInfo& b);
Json to_json(const StatusEntry& e);
Json to_json(const LogEntry& e);
Json to_json(const WorktreeEntry& w);

// {"repo": false} outside a repository; else every key of the overview.
OverviewAnswer read_repository_overview(const std::string& cwd);
// The same as JSON.
Json repository_overview(const std::string& cwd);

}  // namespace ondrel::git

// One read of a folder's repository for the git panel: branch and upstream,
// changed files, recent commits, worktrees, remotes, the default branch,
// whether a merge runs, and which forge tools are installed. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::git {

struct BranchInfo {
  std::optional<std::string> head, oid, upstream;
  uint64_t ahead = 0, behind = 0;
};

struct StatusEntry {
  std::string path;
  std::optional<std::string> orig;
  std::string x, y;
  bool staged = false, unstaged = false, untracked = false, conflict = false, submodule = false, nested = false;
};

struct LogEntry {
  std::string sha, subject, author;
  uint64_t at = 0;
};

struct WorktreeEntry {
  std::string path;
  std::optional<std::string> branch, head;
  bool detached = false, locked = false, prunable = false, bare = false;
};

struct ForgeTools {
  bool gh = false, glab = false, curl = false;
};

// "status --porcelain=v2 -z" output, with or without "--branch".
std::pair<BranchInfo, std::vector<StatusEntry>> parse_porcelain_status(std::string_view bytes);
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
Json repository_overview(const std::string& cwd);

}  // namespace ondrel::git

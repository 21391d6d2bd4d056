// The bash scripts of host sync. Each runs on a host (over the shared ssh
// connection) or on this computer and answers in lines of a one-letter tag
// and tab-separated fields, or in "@@" marker lines. Every value goes in
// single-quoted; a host folder the person typed goes in as the word that
// shell_quote_remote_path makes of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/host_sync/worktrees.hpp"
#include "features/remote/runner.hpp"

namespace ondrel {

// Runs a script here or on a host (run_local_shell or run_host_shell).
using ScriptRunner = std::function<ShellRun(const std::string& script, std::optional<std::string> input, Limit)>;

// The time-limit helper `to`: "to 90 git fetch" runs git under timeout where
// the system has it.
const std::string& time_limit_helper();
// Prints something when the worktree has changes (untracked node_modules
// folders not counted).
const std::string& status_test();

// The scan answer of a run; when it is cut short, the reader's sentence
// with ": " and the last line the script wrote on its error output.
std::expected<ScanReport, std::string> read_scan_run(const ShellOutput& run);

std::string scan_script(const std::vector<std::string>& roots, bool fetch, bool full, bool trees);
std::string scan_line(std::string_view root);
std::string host_scan_script(const std::vector<std::string>& roots, const std::vector<std::string>& words, bool fetch,
                             bool full, bool trees, bool checked);
std::string checked_scan_line(std::string_view word, std::string_view root, bool checked);

// The one worktree that contains a folder; none when the scan reports no
// worktree there.
std::expected<std::optional<WorktreeState>, std::string> single_worktree_scan(const ScriptRunner& runner,
                                                                              std::string_view word,
                                                                              std::string_view root, bool checked);

std::string adopt_script(const WorktreeState& w);
std::string ff_script(const std::vector<WorktreeState>& worktrees, bool checked);

struct PushLine {
  std::string path, head, branch, dest;
  bool no_upstream = false;
};
std::string push_script(const std::vector<PushLine>& lines);

struct HostRelation {
  enum Kind { Same, HostAhead, MacAhead, Diverged, NoMac, Unreadable } kind = Unreadable;
  uint32_t n = 0;
};
std::string relation_script(std::string_view host_path, std::string_view head);
HostRelation read_relation(std::string_view answer);

// The freshen script's `one` function, cut out of the scan script.
std::string one_function_text();

}  // namespace ondrel

// Ending a done session's own worktree, branch and servers under the
// project's clean-up rule, or keeping the worktree with a reason the person
// can read. One clean-up is one scan of the folder, then a release of the
// holder file or a removal, then at most one pass over listening ports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/session_lifecycle/host_scripts.hpp"
#include "records/record.hpp"

namespace ondrel::lifecycle {

struct FreedListener {
  uint32_t pid = 0;
  std::vector<uint16_t> ports;
  bool operator==(const FreedListener&) const = default;

  static constexpr std::string_view record_name = "FreedListener";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("pid", &FreedListener::pid), required("ports", &FreedListener::ports)};
  }
};

struct CleanupOutcome {
  std::vector<FreedListener> freed;
  std::string ports_note;
  bool removed = false;
  std::string branch;
  bool branch_kept = false;
  std::string kept;
  std::string main, tip, made;
  std::string removal_answer;  // not in the JSON: for the shared-build clean-up

  static constexpr std::string_view record_name = "CleanupOutcome";
  static constexpr std::size_t array_min = 9;
  static constexpr auto fields() {
    using C = CleanupOutcome;
    return std::tuple{required("freed", &C::freed),
                      required("ports_note", &C::ports_note),
                      required("removed", &C::removed),
                      required("branch", &C::branch),
                      required("branch_kept", &C::branch_kept),
                      required("kept", &C::kept),
                      required("main", &C::main),
                      required("tip", &C::tip),
                      required("made", &C::made)};
  }
};

Json cleanup_outcome_json(const CleanupOutcome& o);

struct CleanupRequest {
  std::optional<std::string> host;
  std::string folder;
  std::string session_id;
  bool worktree = false;
  bool keep_branch = false;
  bool ports = false;
  std::vector<uint32_t> own;   // the session's processes when it was marked done
  std::vector<uint32_t> skip;  // the terminal processes of the other live sessions
};

// `folder` from folder_value; `id`, `own` and `skip` quoted.
std::string worktree_scan_script(const std::string& folder, const std::string& id, const std::string& own,
                                 const std::string& skip);
std::string ports_script(const std::string& folder, const std::string& own, const std::string& skip);

inline constexpr const char* kNoLsof = "the computer has no lsof to find them";
// The freed listeners, or the note when the computer has no lsof.
std::variant<std::vector<FreedListener>, std::string> parse_ports_answer(std::string_view answer);

std::expected<CleanupOutcome, std::string> cleanup_session_worktree(const CleanupRequest& request);

}  // namespace ondrel::lifecycle

// Taking one file's change of a finished turn back (the file as it was when
// the turn started), with an undo record in the undo folder, and putting the
// file back from that record if nobody changed it since.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/review/store.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

inline constexpr std::string_view kChangedSince = "changed-since";
inline constexpr std::string_view kTurnRunning = "The turn is still running.";
inline constexpr std::string_view kChangedOutside =
    "This file changed outside this agent \u2014 the review does not take it back.";
inline constexpr std::string_view kCommandRunning =
    "An agent's command is running in this worktree \u2014 reject when it has finished.";
inline constexpr std::string_view kFileInOpenTurn =
    "An agent is changing this file in its running turn \u2014 reject when the turn has ended.";
inline constexpr std::string_view kTooLargeToTrack = "Too large to track (over 20 MB) \u2014 change it by hand.";
inline constexpr std::string_view kAlreadyAsBefore = "The file is already as it was before this turn.";
inline constexpr std::string_view kNothingToUndo = "Nothing to undo any more.";
inline constexpr std::string_view kChangedAfterReject = "The file changed after the reject \u2014 undo it by hand.";
inline constexpr std::string_view kBadUndoToken = "bad undo token";
inline constexpr std::string_view kOutsideWorktree =
    "The file's folder lies outside the worktree \u2014 change it by hand.";

// Fails with changed (kChangedSince) when the file changed after the turn
// and `force` is not given.
std::expected<std::string, Failure> reject_turn_file(HostFileService& host_files, const std::string& id, uint32_t n,
                                                     const std::string& path, bool force);
// Fails with nothing_to_do (kNothingToUndo) when the undo is gone.
std::expected<std::string, Failure> undo_rejected_change(HostFileService& host_files, const std::string& token);

// A sentence when an agent's command runs in the worktree or another open
// turn has touched the path; none otherwise.
std::expected<std::optional<std::string>, Failure> busy_agent_refusal(const Host& host, const std::string& root,
                                                                      const std::string& rel);

// Created new or truncated, 0600, never through a link.
std::expected<void, Failure> write_owner_only_file(const std::filesystem::path& path, std::string_view bytes);

// How many undo records this run has written (the upkeep's counter).
void reset_undo_counter_for_tests();

}  // namespace ondrel::review

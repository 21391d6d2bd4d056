// Small helpers of the turn checkpoints that the change review shares:
// copying a modification time, the check that no other session's turn runs
// in a folder, and the session id check (replacing a file whole is
// write_file_replacing of base/files).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/files.hpp"

namespace ondrel::rewind {

inline constexpr std::string_view kFolderBusy =
    "Another session is working in this folder \u2014 try again when it has finished.";
inline constexpr std::string_view kBadSessionId = "bad session id";
inline constexpr uint64_t kRunningTurnAgeMs = 10'800'000;

// Gives `to` the modification time of `from`; silent on every failure.
void copy_file_mtime(const std::filesystem::path& from, const std::filesystem::path& to);

// The refusal sentence when another session's turn runs in the folder, as
// the running-turn table or the change review's index files tell.
std::expected<void, std::string> check_folder_free(const std::optional<std::string>& host, const std::string& folder,
                                                   const std::string& session_id);

// 1 to 128 ASCII letters, digits, "-" and "_"; else "bad session id".
std::expected<std::string, std::string> check_session_id(std::string_view session_id);

uint64_t now_ms();

}  // namespace ondrel::rewind

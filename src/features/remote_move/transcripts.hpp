// Bringing a session's conversation (its transcript, a file that is only
// ever appended to) along with a move: compare the two copies by bytes and
// send only what the other side lacks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "features/remote_move/move_types.hpp"

namespace ondrel::move {

inline constexpr uint64_t kTranscriptWindow = 65536;

// Non-empty, "/…", "~" or "~/…", no ".." piece, no control characters.
bool is_valid_move_folder(std::string_view path);
// 1 to 64 hexadecimal digits and "-".
bool is_valid_claude_id(std::string_view id);
// "~" and "~/…" made absolute with `home`.
std::string expand_home_path(std::string_view home, std::string_view path);
// Claude Code's folder name for a project folder.
std::string transcript_folder_name(std::string_view folder);

struct HostTranscript {
  std::string folder;  // "$HOME/.claude/projects/<name>", for the host's shell
  std::string file;    // "<folder>/<id>.jsonl"
};
HostTranscript host_transcript_path(std::string_view expanded_rcwd, std::string_view id);

// The plan for copying a source of `src_size` bytes to a destination of
// `dst_size` bytes that sent its bytes from `dst_from` on as `dst_tail`;
// `src_window` holds the source's bytes from `dst_from` up to
// min(dst_size, src_size).
TranscriptPlan decide_transcript_plan(uint64_t src_size, std::string_view src_window, uint64_t dst_size,
                                      uint64_t dst_from, std::string_view dst_tail);

// The plan of one transcript of a move to the host, with what carrying it
// out needs.
struct PlannedCopy {
  TranscriptPlan plan;
  std::string claude_id;
  std::string rcwd;        // expanded
  std::string local_path;  // empty for the plan "none"
  uint64_t local_size = 0;
  HostTranscript host;
};
std::expected<PlannedCopy, std::string> plan_transcript_copy(const SideRunner& host, std::string_view home,
                                                             const TranscriptRequest& req);
// {"claude_id", "rcwd", "plan", …}
Json planned_json(const PlannedCopy& c);

// The conflict sentence of a move to the host.
std::string host_conflict_sentence(const TranscriptPlan& p);

// Sends what the plan says, streamed from the file; answers the bytes sent.
std::expected<uint64_t, std::string> push_transcript(const SideRunner& host, const PlannedCopy& c);

// The source's bytes from `from` to its end (at most `size` in all).
std::expected<std::string, std::string> read_file_range(const std::string& path, uint64_t from, uint64_t size);

}  // namespace ondrel::move

// Cutting a Claude Code conversation back to just before one of the
// person's messages: a shortened copy of its transcript under a new session
// id, which Claude Code then resumes. The session's transcript is only read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::rewind {

// 1 to 64 characters of hexadecimal digits and "-"; else "bad session id".
std::expected<void, std::string> check_transcript_session_id(std::string_view id);

// Copies every line of `transcript` before the person's message stamped
// `ts` into a new file "<new_sid>.jsonl" beside it, with the lines' session
// id changed to `new_sid`; `kept` counts the user and assistant lines copied. The
// copy is streamed into a private temporary file and linked into place only
// when whole; an existing file of that name is never replaced, and with
// nothing kept no file is made.
struct ForkedCopy {
  uint64_t kept = 0;

  static constexpr std::string_view record_name = "ForkedCopy";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("kept", &ForkedCopy::kept)}; }
};
std::expected<ForkedCopy, Failure> fork_transcript_file(const std::string& transcript, const std::string& ts,
                                                        const std::string& new_sid);

// The same for the transcript of Claude session `sid` in project `cwd`.
std::expected<ForkedCopy, Failure> fork_claude_conversation(const std::string& cwd, const std::string& sid,
                                                            const std::string& ts, const std::string& new_sid);
// The same as JSON.
std::expected<Json, Failure> fork_claude_transcript(const std::string& cwd, const std::string& sid,
                                                    const std::string& ts, const std::string& new_sid);

}  // namespace ondrel::rewind

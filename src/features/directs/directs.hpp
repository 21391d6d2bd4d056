// Messages one agent session sent another: they reach the receiving Claude
// Code session as a user turn holding a "<cross-session-message" element,
// and are found in the receiving sessions' transcripts. Unchanged
// transcripts are never opened again (their size and modification time
// decide), and only the last 6 MiB of a changed one are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::directs {

inline constexpr uint64_t kTailBytes = 6u * 1024 * 1024;
inline constexpr std::chrono::seconds kMaxAge{129600};
inline constexpr size_t kMaxMessages = 400;

struct DirectMessage {
  std::string id, from_name, to_session, timestamp, message;
  Json to_json() const;

  static constexpr std::string_view record_name = "DirectMessage";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using M = DirectMessage;
    return std::tuple{required("id", &M::id), required("from_name", &M::from_name),
                      required("to_session", &M::to_session), required("timestamp", &M::timestamp),
                      required("message", &M::message)};
  }
};

// The value of `name="..."` in an element's tag text, or none.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name);

// The message text of an element's body: cut before the marker line that
// ends it with the receiving program's notice, trimmed.
std::string parse_direct_message(std::string_view body);

// The messages of one transcript line's text, in order.
std::vector<DirectMessage> messages_in_line(std::string_view line, const std::string& session_id);

// The messages of one transcript whose size was `size` when its metadata
// was read: from 6 MiB before that size (or its start) to the end of the
// file. One that cannot be opened, seeked or read holds none.
std::vector<DirectMessage> read_transcript(const std::filesystem::path& path, uint64_t size,
                                           const std::string& session_id);

// The messages of the recent transcripts under Claude Code's configuration
// folder, newest first, at most `max_count`.
std::vector<DirectMessage> scan_direct_messages(std::chrono::seconds max_age, size_t max_count);

// How many transcripts the last scans opened (for tests and benchmarks).
uint64_t transcripts_read();

}  // namespace ondrel::directs

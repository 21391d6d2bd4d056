// The agent conversations the application started on hosts
// (host-conversations.json in the data folder): which host each
// conversation id was started on. Host transcripts are read only for these,
// also after the session there ended.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

inline constexpr size_t kHostConversationsMax = 4000;

// Conversation id and host alias, oldest start first.
using HostConversations = std::vector<std::pair<std::string, std::string>>;

// Records that `conversation` was started on `alias` (moved to the end
// when known; the oldest beyond 4000 are dropped). The file is written
// whole; a failed write keeps the record for this run of the application.
void remember_host_conversation(const std::filesystem::path& data_dir, const std::string& alias,
                                const std::string& conversation);
// Whether the application started `conversation` on `alias`.
bool started_host_conversation(const std::filesystem::path& data_dir, std::string_view alias,
                               std::string_view conversation);
// The list as the file holds it (empty when missing; a damaged file is set aside).
HostConversations read_host_conversations(const std::filesystem::path& data_dir);
// For tests: forget the loaded list so the next use reads the file again.
void reset_host_conversations();

}  // namespace ondrel

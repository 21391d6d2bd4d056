// Claude Code conversations that are not running: the newest ones, and
// those found by id or id prefix, each with its folder, a title and the
// time of its last change. Also the text rules that make a title.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "records/record.hpp"

namespace ondrel::session_data {

inline constexpr size_t kRecentLimit = 40;
inline constexpr size_t kFindLimit = 20;
inline constexpr uint64_t kRecentMinBytes = 2048;

struct RecentSession {
  std::string session_id, cwd, title;
  uint64_t updated = 0;
  Json to_json() const;

  static constexpr std::string_view record_name = "RecentSession";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using R = RecentSession;
    return std::tuple{required("session_id", &R::session_id), required("cwd", &R::cwd), required("title", &R::title),
                      required("updated", &R::updated)};
  }
};

struct ConversationHead {
  std::optional<std::string> cwd, title, first_prompt;
};

// Claude Code's configuration folder: CLAUDE_CONFIG_DIR when set and not
// empty, else $HOME/.claude.
std::filesystem::path agent_config_dir();
// Lower-cased ids of the conversations whose Claude Code process is alive.
std::set<std::string> running_session_ids();
ConversationHead read_conversation_head(const std::filesystem::path& transcript);
std::optional<std::string> title_from_text(std::string_view text);
std::optional<std::string> clean_title_line(std::string_view text);
using text::truncate_at_word;

// Newest first by modification time (ms); equal times keep their order.
using RecentCandidate = std::pair<uint64_t, std::filesystem::path>;
bool recent_candidate_order(const RecentCandidate& a, const RecentCandidate& b);

std::vector<RecentSession> recent_sessions_scan(size_t limit);
std::vector<RecentSession> find_conversations_scan(const std::vector<std::string>& ids,
                                                   const std::optional<std::string>& prefix);

// How many transcripts the last scan of this thread opened (for the benchmark).
size_t transcripts_opened_by_last_scan();

}  // namespace ondrel::session_data

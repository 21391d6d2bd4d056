// Two questions about a session's branch: whether its work reached the base
// line (so a session can be done by itself once merged), and making a
// removed worktree again so a done session can be restored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::lifecycle {

// "open", "merged", "unmoved" or "unknown".
std::string merged_script(const std::string& folder, const std::string& id);
std::string parse_merged_answer(std::string_view answer);
std::expected<std::string, std::string> session_merged(const std::string& folder,
                                                       const std::optional<std::string>& host,
                                                       std::string_view session_id);

struct ReworkRequest {
  std::optional<std::string> host;
  std::string folder;
  std::string session_id;
  std::string main, branch, tip, made;
};

// Every value quoted already.
std::string rework_script(const std::string& folder, const std::string& main, const std::string& branch,
                          const std::string& tip, const std::string& made, const std::string& id);
// Success, or the reason the worktree was not made.
std::expected<void, std::string> parse_rework_answer(std::string_view answer);

// The values go into the script quoted, as they are; git itself answers
// for a main checkout, branch or commit it cannot use.
std::expected<void, std::string> session_rework(const ReworkRequest& request);

}  // namespace ondrel::lifecycle

// The check before an agent edits a file: the agent's pre-edit hook posts
// its tool call here; the files it would change get a key that is the same
// in every worktree of one repository; the page is asked whether another
// live session changed one of them lately, and the hook gets no decision
// (204), a refusal ("deny") or, when nobody answered in time, "ask", which
// hands the decision back to the agent program's own prompt.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

class AppHandle;
class HttpExchange;

namespace context {

inline constexpr std::chrono::seconds kOverlapWait{590};
inline constexpr size_t kOverlapBodyLimit = 4u << 20;
inline constexpr const char* kOverlapAskReason =
    "Ondrel: another session changed this file lately and nobody answered the card yet.";

// The question for the page ({ws_session, agent_session_id, tool, files}),
// or none when the request needs no answer: not JSON, no tool name or input,
// not an edit tool, no path, or no session header. `resolve` gives each
// file its repository key (false for the route of sessions on hosts).
std::optional<Json> overlap_question(std::string_view session_header, std::string_view body, bool resolve);

// The repository's common git folder, "::" and the path inside its work
// tree; the path itself where no repository is found or `resolve` is false.
std::string overlap_file_key(const std::string& path, bool resolve);

// The hook's answer for the page's `result`, or for none (no answer in
// time); none means no decision.
std::optional<Json> overlap_hook_answer(const std::optional<Json>& result);

// The page's answer or the failure of the question (code timed_out: no
// answer in time).
using AskPage = std::function<std::expected<Json, Failure>(Json question)>;

// Serves one request of the overlap route and answers it.
void overlap_check_with(std::unique_ptr<HttpExchange> exchange, bool host_route, const AskPage& ask);
// The same, asking the page through the application ("overlap-check").
void overlap_check(AppHandle& app, std::unique_ptr<HttpExchange> exchange, bool host_route);

// How long the page is waited for: 590 seconds, or fewer when
// ONDREL_OVERLAP_WAIT_SECONDS (1 to 590) says so.
std::chrono::seconds overlap_wait();

}  // namespace context
}  // namespace ondrel

// The Orchestrator's permit hook: before Claude Code runs one of her acting
// tools, her PreToolUse hook asks whether the folder concerned lets her act
// without the person's prompt. The page decides from the folder authority;
// the answer is an "allow" decision or no decision at all (Claude Code then
// asks as it would without the hook). It never denies.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

class AppHandle;
class HttpExchange;

struct PermitAnswer {
  int status = 204;  // 200 with a body, else 204 with none
  std::string body;
};

// Asks the page with the "queen-permit" payload; the page's answer or an
// error (no answer in time among them).
using PermitAsk = std::function<std::expected<Json, std::string>(Json payload)>;

// The decision for one hook post: the X-WS-Session value and the body.
PermitAnswer queen_permit_decide(std::string_view ws_session, std::string_view body, const PermitAsk& ask);

// Serves one "/permit/<token>" request, asking the page for up to 4 s.
void queen_permit_http(AppHandle& app, std::unique_ptr<HttpExchange> exchange);

}  // namespace ondrel

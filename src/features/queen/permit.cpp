#include "features/queen/permit.hpp"

#include "base/text.hpp"
#include "features/attach/loopback_http.hpp"
#include "features/queen/catalogue.hpp"
#include "features/queen/round_trip.hpp"

namespace ondrel {

namespace {

constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr std::string_view kPrefix = "mcp__cloud__";

}  // namespace

PermitAnswer queen_permit_decide(std::string_view ws_session, std::string_view body, const PermitAsk& ask) {
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  if (!text::is_valid_utf8(body)) body = {};
  auto input = json::parse(body);
  if (!input || !input->is_object()) return {};
  auto name = input->find("tool_name");
  if (name == input->end() || !name->is_string()) return {};
  std::string_view full = name->get_ref<const std::string&>();
  if (!full.starts_with(kPrefix)) return {};
  const std::string tool(full.substr(kPrefix.size()));
  // Only the acting tools whose policy names the permit (starting,
  // messaging and restarting a session, switching its role).
  const ToolPolicy* policy = queen_tool_policy(tool);
  if (!policy || !policy->permit || ws_session.empty()) return {};

  Json request = Json::object();
  request["tool"] = tool;
  auto args = input->find("tool_input");
  request["args"] = args == input->end() ? Json(nullptr) : *args;
  request["ws_session"] = std::string(ws_session);
  auto answer = ask(std::move(request));
  if (!answer || !answer->is_object()) return {};
  auto allow = answer->find("allow");
  if (allow == answer->end() || !allow->is_boolean() || !allow->get<bool>()) return {};
  auto folder = answer->find("folder");
  const std::string where = folder != answer->end() && folder->is_string() ? folder->get<std::string>() : "";
  Json out = {
      {"hookSpecificOutput",
       {{"hookEventName", "PreToolUse"},
        {"permissionDecision", "allow"},
        {"permissionDecisionReason", "Ondrel: “" + where + "” lets the Orchestrator do this without asking."}}}};
  return {200, json::dump(out)};
}

void queen_permit_http(AppHandle& app, std::unique_ptr<HttpExchange> exchange) {
  const HttpRequest& req = exchange->request;
  const std::string session(req.header("X-WS-Session").value_or(""));
  auto decided = queen_permit_decide(session, req.body, [&app](Json payload) {
    return sentence_only(ask_ui_and_wait(app, events::queen_permit, std::move(payload), std::chrono::seconds(4)));
  });
  if (decided.status == 200) exchange->respond(200, "application/json", decided.body);
  else exchange->respond(204);
}

}  // namespace ondrel

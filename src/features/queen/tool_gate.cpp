#include "features/queen/tool_gate.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace ondrel {

namespace {

constexpr std::array<std::string_view, 12> kReadingTools = {"cloud_overview", "cloud_messages",  "cloud_projects",
                                                            "cloud_docs",     "cloud_roles",     "cloud_tasks",
                                                            "cloud_status",   "cloud_session",   "cloud_related",
                                                            "cloud_history",  "cloud_pipelines", "cloud_knowledge"};

constexpr std::array<std::string_view, 28> kQueenTools = {"cloud_message_session",
                                                          "cloud_start_session",
                                                          "cloud_close_session",
                                                          "cloud_restart_session",
                                                          "cloud_resume_session",
                                                          "cloud_move_sessions",
                                                          "cloud_move_everything",
                                                          "cloud_folder",
                                                          "cloud_rename_session",
                                                          "cloud_set_role",
                                                          "cloud_project",
                                                          "cloud_task_decide",
                                                          "cloud_propose_task",
                                                          "cloud_task_priority",
                                                          "cloud_budget",
                                                          "cloud_start_on_task",
                                                          "cloud_propose_plan",
                                                          "cloud_post",
                                                          "cloud_notify",
                                                          "cloud_remind",
                                                          "cloud_remind_cancel",
                                                          "cloud_reminders",
                                                          "cloud_memory",
                                                          "cloud_conversation_title",
                                                          "cloud_conversation_start",
                                                          "cloud_conversation_message",
                                                          "cloud_open",
                                                          "cloud_request_secret"};

constexpr std::array<std::string_view, 5> kWorkerExtra = {
    "cloud_start_session", "cloud_close_session", "cloud_restart_session", "cloud_set_role", "cloud_request_secret"};
constexpr std::array<std::string_view, 5> kLeadExtra = {"cloud_message_session", "cloud_conversation_message",
                                                        "cloud_remind", "cloud_notify", "cloud_start_session"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

bool allowed(CallerKind kind, std::string_view tool) {
  if (kind == CallerKind::queen) return true;
  if (among(kReadingTools, tool)) return true;
  if (kind == CallerKind::worker) return among(kWorkerExtra, tool);
  if (kind == CallerKind::lead) return among(kLeadExtra, tool);
  return false;
}

}  // namespace

std::optional<std::string> tool_gate(CallerKind kind, std::string_view tool) {
  if (allowed(kind, tool)) return std::nullopt;
  const std::string name(tool);
  if (kind == CallerKind::lead)
    return name +
           " is not open to the Lead: the Lead token covers messages, reminders, notifications and starting "
           "sessions, never what the person decides in the app (approvals, plan scope, budget, task decisions, "
           "merges, verify). This call was refused and logged.";
  if (among(kQueenTools, tool))
    return name +
           " is a Rovur tool: only a Rovur conversation of this app may call it. This call was refused and logged. "
           "Ask the Rovur on the agent bus (ctx_agent post to_agent \"queen\").";
  return name + " is not open to this caller. This call was refused and logged.";
}

std::string tool_audience_label(std::string_view tool) {
  if (allowed(CallerKind::external, tool)) return "every agent";
  std::vector<std::string> words;
  if (allowed(CallerKind::queen, tool)) words.push_back("Orchestrator");
  if (allowed(CallerKind::worker, tool)) words.push_back("workers");
  if (allowed(CallerKind::lead, tool)) words.push_back("Lead");
  if (words.empty()) return "nobody";
  if (words.size() == 1) return words[0] + " only";
  std::string out;
  for (size_t i = 0; i + 1 < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out + " and " + words.back();
}

bool tool_open_to_class(CallerKind kind, std::string_view tool) {
  return !allowed(CallerKind::external, tool) && allowed(kind, tool);
}

}  // namespace ondrel

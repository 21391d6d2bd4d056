// The Orchestrator on agents that speak the Agent Client Protocol: the launch
// context (her folder, her MCP configuration, her brief), the table of her
// running conversations, the gate questions her tool calls wait on, the
// Orchestrator conversations that run in a terminal, and the brief put in front of
// her first prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

// ---- launch context: set once at start-up, then read-only

struct QueenLaunchContext {
  std::string folder;    // the Orchestrator's folder
  std::string mcp_path;  // queen-mcp.json
  std::string brief;     // her standing instructions (the text her Claude Code launch carries)
};
// The first call sets the context; later calls change nothing.
void set_launch_context(QueenLaunchContext context);
// Tests: forgets the context, so the next set_launch_context takes; no
// reader may run meanwhile.
void clear_launch_context();
std::optional<QueenLaunchContext> launch_context();
std::optional<std::string> orchestrator_folder();
inline constexpr std::string_view kOrchestratorFolderRefusal = "The Orchestrator's folder is not set up.";

// ---- her conversations on ACP agents

struct QueenAgent {
  std::string agent;
  bool ask_first = false;
  bool brief_pending = true;
};
void add_queen_agent(const std::string& session, const std::string& agent, bool ask_first);
void set_queen_agent_fresh(const std::string& session, bool resumed);
// Removes the entry, then declines the session's gate questions.
void forget_queen_agent(const std::string& session);
std::optional<QueenAgent> queen_agent_lookup(const std::string& session);
// Whether any Orchestrator runs on an ACP agent (a table that cannot be read counts
// as holding one).
bool queen_agents_running();

// The prompt with her brief in front when it is still due (at most once).
std::string queen_acp_brief(const std::string& session, const std::string& prompt);

// ---- Orchestrator conversations in a terminal (Claude Code)

void note_terminal_queen(const std::string& session);
void drop_terminal_queen(const std::string& session);
bool is_terminal_queen(const std::string& session);

// ---- gate questions

struct GateQuestion {
  std::string id;  // "cloud-gate-" and a number
  std::future<bool> answer;
};
// A new gate question of the session (numbers count from 1 in the process).
GateQuestion open_gate_question(const std::string& session);
// Takes the question out when its tool call stops waiting.
void close_gate_question(const std::string& id);
enum class GateAnswer { not_a_gate, done };
// None for an id that is no gate question ("cloud-gate-" and more); done,
// or "This question was already answered.".
std::expected<GateAnswer, std::string> answer_gate_question(const std::string& session, const std::string& request_id,
                                                            const std::string& option_id);
// Declines every gate question of the session.
void deny_gate_questions(const std::string& session);
std::vector<std::string> queen_gate_ids_of(const std::string& session);

// ---- registration events of a start, its failure and its end

enum class QueenSessionEvent { started, failed, ended };
using QueenSessionListener = std::function<void(const std::string& session, QueenSessionEvent, bool queen)>;
// Set once at start-up (the registration with the companion daemon).
void set_queen_session_listener(QueenSessionListener listener);
void set_queen_session(const std::string& session, QueenSessionEvent event, bool queen);
// An agent's conversation ended by itself: her registration ends. Her entry
// and her gate questions stay until the session's stop.
void queen_agent_ended(const std::string& session);

}  // namespace ondrel

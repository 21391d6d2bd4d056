/*
 * Keeps the process-wide state of Orchestrator conversations: the launch context behind an atomic
 * pointer, the session tables and the open gate questions behind a mutex each, and one listener.
 * Adding a session marks its brief as due, its next prompt takes the brief, and forgetting the
 * session declines its open questions. A gate question is a promise kept in the table while the
 * asker holds the future; an answer, a denial or a close takes it out. Answers are delivered and
 * the listener is called after the locks are released.
 */
#include "features/agents/queen_agents.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include "features/agents/agent_profiles.hpp"

namespace ondrel {

namespace {

constexpr const char* kAnswered = "This question was already answered.";

// Written once at start-up, then only read: readers take no lock.
std::atomic<const QueenLaunchContext*> g_context{nullptr};

// map holds the conversations on ACP agents and terminal those in a terminal. They are
// independent: queen_agents_running looks at map only.
struct Agents {
  std::mutex mu;
  std::unordered_map<std::string, QueenAgent> map;
  std::set<std::string> terminal;
};
Agents& queen_agent_table() {
  // Allocated on first use and never deleted, so code still running while the process exits finds
  // a live table. The gates below do the same.
  static Agents* a = new Agents;
  return *a;
}

struct Gates {
  std::mutex mu;
  // Question id to the session that asked and the promise its tool call waits on.
  std::unordered_map<std::string, std::pair<std::string, std::promise<bool>>> map;
  std::atomic<uint64_t> counter{0};
};
Gates& gates() {
  static Gates* g = new Gates;
  return *g;
}

std::mutex g_listener_mu;
QueenSessionListener g_listener;

constexpr const char* kAcpParagraph =
    "You run on {agent} over the Agent Client Protocol in the Ondrel app, not in Claude Code; the sessions you start "
    "may run other agents too. This brief is your system prompt: keep it for the whole conversation. Your tools come "
    "from two MCP servers: cloud (cloud_*) and ondrel (ctx_*); where the text above mentions Tool Search, use your "
    "agent's own way to list tools. You do not write code and do not use your own shell or file tools on projects. In "
    "your own folder (where you run) never run git init or ondrel cloud sync, connect or link, and add no manifest: "
    "your memory stays on this computer until the person links it themselves; the app refuses those commands. Now "
    "answer the message below the brief.";

}  // namespace

void set_launch_context(QueenLaunchContext context) {
  auto* made = new QueenLaunchContext(std::move(context));
  const QueenLaunchContext* none = nullptr;
  // Installs the object only while the pointer is null; a later call deletes its own copy. The
  // release half of the ordering makes the finished object visible to the acquire load in
  // launch_context.
  if (!g_context.compare_exchange_strong(none, made, std::memory_order_acq_rel)) delete made;
}

void clear_launch_context() { delete g_context.exchange(nullptr, std::memory_order_acq_rel); }

std::optional<QueenLaunchContext> launch_context() {
  const QueenLaunchContext* context = g_context.load(std::memory_order_acquire);
  if (!context) return std::nullopt;
  return *context;
}

std::optional<std::string> orchestrator_folder() {
  auto c = launch_context();
  if (!c) return std::nullopt;
  return c->folder;
}

// Adding a session that is already present replaces its entry and makes the brief due again.
void add_queen_agent(const std::string& session, const std::string& agent, bool ask_first) {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  a.map[session] = QueenAgent{agent, ask_first, true};
}

void set_queen_agent_fresh(const std::string& session, bool resumed) {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  // A resumed conversation gets no brief, a fresh one does. An unknown session is ignored rather
  // than added.
  if (auto it = a.map.find(session); it != a.map.end()) it->second.brief_pending = !resumed;
}

void forget_queen_agent(const std::string& session) {
  {
    // The block ends this lock before deny_gate_questions takes the gates' mutex, so the two are
    // never nested.
    Agents& a = queen_agent_table();
    std::lock_guard lk(a.mu);
    a.map.erase(session);
  }
  deny_gate_questions(session);
}

std::optional<QueenAgent> queen_agent_lookup(const std::string& session) {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  auto it = a.map.find(session);
  if (it == a.map.end()) return std::nullopt;
  return it->second;
}

bool queen_agents_running() {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  return !a.map.empty();
}

std::string queen_acp_brief(const std::string& session, const std::string& prompt) {
  std::string agent_id;
  {
    Agents& a = queen_agent_table();
    std::lock_guard lk(a.mu);
    auto it = a.map.find(session);
    if (it == a.map.end() || !it->second.brief_pending) return prompt;
    // Cleared under the same lock as the test, so of two prompts at once only one carries the
    // brief. After that only add_queen_agent or set_queen_agent_fresh makes it due again.
    it->second.brief_pending = false;
    agent_id = it->second.agent;
  }
  // The id stands in when no profile matches; for "goose" the lookup gives "Goose".
  std::string name = agent_id;
  if (auto profile = agent_driver_lookup(agent_id)) name = profile->name;
  std::string acp = kAcpParagraph;
  // Continues after the inserted name, so text within a name is never expanded again. The 7 in the
  // replacement is the length of "{agent}".
  for (size_t at = acp.find("{agent}"); at != std::string::npos; at = acp.find("{agent}", at + name.size()))
    acp.replace(at, 7, name);
  // Without a launch context the brief part is empty, but the ACP paragraph and the surrounding
  // tags still go in front of the prompt.
  const auto context = launch_context();
  const std::string brief = context ? context->brief : std::string();
  return "<cloud-brief>\n" + brief + "\n\n" + acp + "\n</cloud-brief>\n\n" + prompt;
}

void note_terminal_queen(const std::string& session) {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  a.terminal.insert(session);
}

void drop_terminal_queen(const std::string& session) {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  a.terminal.erase(session);
}

bool is_terminal_queen(const std::string& session) {
  Agents& a = queen_agent_table();
  std::lock_guard lk(a.mu);
  return a.terminal.contains(session);
}

GateQuestion open_gate_question(const std::string& session) {
  Gates& g = gates();
  // fetch_add returns the value before the addition, so the first question is cloud-gate-1.
  const std::string id = "cloud-gate-" + std::to_string(g.counter.fetch_add(1) + 1);
  std::promise<bool> promise;
  // The future is taken before the promise moves into the table; both keep sharing one state after
  // the move.
  GateQuestion q{id, promise.get_future()};
  std::lock_guard lk(g.mu);
  g.map.emplace(id, std::make_pair(session, std::move(promise)));
  return q;
}

void close_gate_question(const std::string& id) {
  Gates& g = gates();
  std::lock_guard lk(g.mu);
  // Erasing destroys the promise. If it was still unanswered, its future ends with a
  // broken_promise error; an id that is already gone changes nothing.
  g.map.erase(id);
}

std::expected<GateAnswer, std::string> answer_gate_question(const std::string& session, const std::string& request_id,
                                                            const std::string& option_id) {
  if (request_id.size() <= 10 || !request_id.starts_with("cloud-gate-")) return GateAnswer::not_a_gate;
  std::promise<bool> promise;
  {
    Gates& g = gates();
    std::lock_guard lk(g.mu);
    auto it = g.map.find(request_id);
    // An id that was answered, closed or never opened and one that belongs to another session get
    // the same error, so a session can answer only its own questions.
    if (it == g.map.end() || it->second.first != session) return std::unexpected(std::string(kAnswered));
    // Moved out and erased under the lock, so each promise is set at most once; a second set_value
    // would throw.
    promise = std::move(it->second.second);
    g.map.erase(it);
  }
  // Only the exact option "allow" approves; every other value counts as a refusal.
  promise.set_value(option_id == "allow");
  return GateAnswer::done;
}

void deny_gate_questions(const std::string& session) {
  std::vector<std::promise<bool>> taken;
  {
    Gates& g = gates();
    std::lock_guard lk(g.mu);
    for (auto it = g.map.begin(); it != g.map.end();) {
      if (it->second.first == session) {
        taken.push_back(std::move(it->second.second));
        // erase returns the next entry, so the iterator is advanced by hand only when nothing was
        // removed.
        it = g.map.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Set after the lock is released, so a woken tool call can go straight to close_gate_question
  // without waiting for this thread.
  for (auto& p : taken) p.set_value(false);
}

// A snapshot in no particular order, since the table is unordered.
std::vector<std::string> queen_gate_ids_of(const std::string& session) {
  Gates& g = gates();
  std::lock_guard lk(g.mu);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : g.map)
    if (entry.first == session) ids.push_back(id);
  return ids;
}

void set_queen_session_listener(QueenSessionListener listener) {
  std::lock_guard lk(g_listener_mu);
  g_listener = std::move(listener);
}

void set_queen_session(const std::string& session, QueenSessionEvent event, bool queen) {
  QueenSessionListener listener;
  {
    std::lock_guard lk(g_listener_mu);
    // The copy is called outside the lock, so a listener may itself replace the listener without
    // deadlock. With none set, the event is dropped.
    listener = g_listener;
  }
  if (listener) listener(session, event, queen);
}

void queen_agent_ended(const std::string& session) { set_queen_session(session, QueenSessionEvent::ended, true); }

}  // namespace ondrel

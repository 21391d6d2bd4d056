#include "features/acp/terminals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "app_api/events.hpp"
#include "base/named_thread.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/acp/queen_rules.hpp"

namespace ondrel::acp {

namespace {

constexpr const char* kNoFinalAnswer = "\n[Ondrel gave no final answer for this command: its exit is not confirmed.]\n";

const Json* terminal_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool has_unicode_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto step = text::decode_utf8(s, i);
    if (step.ok && text::is_unicode_space(step.cp)) return true;
    i += step.len;
  }
  return false;
}

// Keeps at most the newest `limit` bytes, cut at a character start. The
// dropped front is removed once it is larger than what is kept (and at
// least 64 KiB), so trimming stays linear in what the command prints.
void keep_newest(AcpTerminal& t) {
  std::string& out = t.output;
  if (out.size() - t.head > t.limit) {
    size_t cut = out.size() - static_cast<size_t>(t.limit);
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    t.head = cut;
    t.truncated = true;
  }
  if (t.head > (size_t{64} << 10) && t.head >= out.size() - t.head) {
    out.erase(0, t.head);
    t.head = 0;
  }
}

void emit_terminal(const EventSink& emit, const AcpTerminalEvent& payload) {
  if (emit) emit(events::acp_terminal, write_record(payload));
}

Json output_event(const AcpTerminal& t, const std::string& data) {
  return write_record(AcpTerminalEvent{t.ws_session, t.id, std::nullopt, data, false, std::nullopt, std::nullopt});
}

std::expected<std::shared_ptr<AcpTerminal>, RpcError> terminal_of_request(AcpSession& session, const Json& params) {
  const Json* id = terminal_field(params, "terminalId");
  if (!id || !id->is_string()) return std::unexpected(RpcError{-32602, "terminalId missing"});
  std::lock_guard lk(session.terminals_mu);
  auto it = session.terminals.find(id->get<std::string>());
  if (it == session.terminals.end())
    return std::unexpected(RpcError{-32602, "unknown terminal " + id->get<std::string>()});
  return it->second;
}

Json exit_json(const TerminalExit& e) {
  return Json{{"exitCode", e.code ? Json(*e.code) : Json(nullptr)},
              {"signal", e.signal ? Json(*e.signal) : Json(nullptr)}};
}

void create_terminal(const SessionPtr& session, const Json& id, const Json& params) {
  const Json* command = terminal_field(params, "command");
  if (!command || !command->is_string()) return acp_reply_error(*session, id, -32602, "command missing");
  RolePolicy policy = role_policy_snapshot(*session);
  for (const auto& kind : policy.kinds) {
    if (kind != "execute") continue;
    std::string why = "The " + policy.name + " role does not run commands.";
    role_notice(*session, "Refused `" + command->get<std::string>() + "`: " + why);
    return acp_reply_error(*session, id, -32603, why);
  }
  auto plan = exec_plan(params);
  if (!plan) return acp_reply_error(*session, id, plan.error().code, plan.error().message);
  // The Orchestrator's folder rules, through the seam that knows her sessions.
  if (auto refusal = queen_command_refusal(session->ws_session, plan->words))
    return acp_reply_error(*session, id, -32000, *refusal);
  if (!session->companion_program) return acp_reply_error(*session, id, -32000, kNoClientCalls);

  std::vector<std::string> args = client_call_args(*session, "exec");
  args.insert(args.end(), plan->own_args.begin(), plan->own_args.end());
  process::Command cmd = process::Command::argv(*session->companion_program, std::move(args));
  if (!session->cwd.empty()) cmd.in(session->cwd);
  if (auto path = login_search_path()) cmd.env("PATH", *path);
  auto child = process::spawn(cmd, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return acp_reply_error(*session, id, -32603, command->get<std::string>() + ": " + child.error().sentence);
  UniqueFd out = std::move(child->stdout_pipe());

  auto terminal = std::make_shared<AcpTerminal>();
  terminal->id = "term-" + std::to_string(session->terminal_counter.fetch_add(1) + 1);
  terminal->ws_session = session->ws_session;
  terminal->limit = plan->limit;
  terminal->process = std::move(*child);
  {
    std::lock_guard lk(session->terminals_mu);
    session->terminals[terminal->id] = terminal;
  }
  emit_terminal(session->emit, AcpTerminalEvent{terminal->ws_session, terminal->id, plan->display, "", false,
                                                std::nullopt, std::nullopt});
  EventSink emit = session->emit;
  terminal->readers.emplace_back([emit, terminal, fd = std::make_shared<UniqueFd>(std::move(out))] {
    terminal_output_reader(emit, *terminal, std::move(*fd));
  });
  auto waiter = start_named_thread("acp-" + terminal->id, [emit, terminal] { terminal_waiter(emit, *terminal); });
  if (!waiter) {
    // No thread for the waiter: the command is ended and its end settled
    // here, so a wait for its exit still returns.
    {
      std::lock_guard lk(terminal->process_mu);
      terminal->process->kill_group(SIGKILL);
    }
    terminal_waiter(emit, *terminal);
  }
  acp_reply(*session, id, Json{{"terminalId", terminal->id}});
}

}  // namespace

std::expected<ExecPlan, RpcError> exec_plan(const Json& params) {
  ExecPlan plan;
  const std::string command = terminal_field(params, "command")->get<std::string>();
  std::vector<std::string> args;
  if (const Json* a = terminal_field(params, "args"); a && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) args.push_back(v.get<std::string>());
  if (const Json* cwd = terminal_field(params, "cwd"); cwd && cwd->is_string())
    plan.own_args.insert(plan.own_args.end(), {"--cwd", cwd->get<std::string>()});
  if (const Json* env = terminal_field(params, "env"); env && env->is_array()) {
    for (const auto& e : *env) {
      const Json* n = terminal_field(e, "name");
      const Json* v = terminal_field(e, "value");
      if (!n || !v || !n->is_string() || !v->is_string()) continue;
      if (n->get_ref<const std::string&>().starts_with("ONDREL_")) continue;
      plan.own_args.insert(plan.own_args.end(), {"--env", n->get<std::string>() + "=" + v->get<std::string>()});
    }
  }
  if (const Json* l = terminal_field(params, "outputByteLimit")) {
    if (l->is_number_unsigned()) plan.limit = std::min<uint64_t>(l->get<uint64_t>(), kMaxTerminalOutput);
    else if (l->is_number_integer() && l->get<int64_t>() >= 0)
      plan.limit = std::min<uint64_t>(static_cast<uint64_t>(l->get<int64_t>()), kMaxTerminalOutput);
  }
  plan.own_args.insert(plan.own_args.end(), {"--output-byte-limit", std::to_string(plan.limit), "--"});
  if (args.empty() && has_unicode_space(command)) {
    plan.words = {"/bin/sh", "-c", command};
  } else {
    plan.words.push_back(command);
    plan.words.insert(plan.words.end(), args.begin(), args.end());
  }
  plan.own_args.insert(plan.own_args.end(), plan.words.begin(), plan.words.end());
  plan.display = command;
  for (const auto& a : args) plan.display += " " + a;
  return plan;
}

bool handle_terminal_request(const SessionPtr& session, const Json& id, const std::string& method, const Json& params) {
  if (method == "terminal/create") {
    create_terminal(session, id, params);
    return true;
  }
  if (method != "terminal/output" && method != "terminal/wait_for_exit" && method != "terminal/kill" &&
      method != "terminal/release")
    return false;
  auto terminal = terminal_of_request(*session, params);
  if (!terminal) {
    acp_reply_error(*session, id, terminal.error().code, terminal.error().message);
    return true;
  }
  AcpTerminal& t = **terminal;
  if (method == "terminal/output") {
    Json answer;
    {
      std::lock_guard lk(t.output_mu);
      answer = Json{{"output", terminal_text(t)}, {"truncated", t.truncated}};
      if (t.exit) answer["exitStatus"] = exit_json(*t.exit);
    }
    acp_reply(*session, id, std::move(answer));
  } else if (method == "terminal/wait_for_exit") {
    TerminalExit e;
    {
      std::unique_lock lk(t.output_mu);
      t.exited.wait(lk, [&] { return t.exit.has_value(); });
      e = *t.exit;
    }
    acp_reply(*session, id, exit_json(e));
  } else {
    kill_terminal_process(t);
    if (method == "terminal/release") {
      std::lock_guard lk(session->terminals_mu);
      session->terminals.erase(t.id);
    }
    acp_reply(*session, id, Json::object());
  }
  return true;
}

std::string terminal_text(const AcpTerminal& terminal) { return terminal.output.substr(terminal.head); }

void append_terminal_output(AcpTerminal& terminal, std::string_view text) {
  std::lock_guard lk(terminal.output_mu);
  terminal.output.append(text);
  keep_newest(terminal);
}

std::optional<std::string> terminal_output_line(AcpTerminal& terminal, std::string_view line) {
  std::string_view trimmed = text::trim(line);
  Json value = Json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  if (value.is_discarded() || trimmed.empty()) {
    std::string shown = process::utf8_lossy(line) + "\n";
    append_terminal_output(terminal, shown);
    return shown;
  }
  const Json* kind = terminal_field(value, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "client.exec.output") {
    const Json* data = terminal_field(value, "data");
    std::string shown = data && data->is_string() ? data->get<std::string>() : "";
    append_terminal_output(terminal, shown);
    return shown;
  }
  if (k == "error") {
    Json::json_pointer mp("/error/message");
    std::string message = value.contains(mp) && value.at(mp).is_string() ? value.at(mp).get<std::string>() : "refused";
    std::string shown = "Ondrel refused this command: " + message + "\n";
    append_terminal_output(terminal, shown);
    std::lock_guard lk(terminal.output_mu);
    terminal.final_answer = TerminalExit{126, std::nullopt};
    return shown;
  }
  if (k == "client.exec") {
    std::lock_guard lk(terminal.output_mu);
    if (const Json* out = terminal_field(value, "output"); out && out->is_string()) {
      // The final answer's output replaces what was gathered, as it comes.
      terminal.output = out->get<std::string>();
      terminal.head = 0;
    }
    if (!terminal.truncated)
      if (const Json* tr = terminal_field(value, "truncated"); tr && tr->is_boolean())
        terminal.truncated = tr->get<bool>();
    TerminalExit e;
    if (const Json* c = terminal_field(value, "exit_code"); c && c->is_number_integer())
      e.code = static_cast<int32_t>(c->get<int64_t>());
    if (const Json* s = terminal_field(value, "signal"); s && s->is_string()) e.signal = s->get<std::string>();
    terminal.final_answer = e;
  }
  return std::nullopt;
}

void terminal_output_reader(const EventSink& emit, AcpTerminal& terminal, UniqueFd output) {
  // Lines are read to the pipe's end: a reader that stopped early would
  // leave the tool blocked on a full pipe. Invalid UTF-8 is replaced.
  std::string pending;
  char buf[8192];
  // The "\r" of a CR LF belongs to the line break; a last line without "\n"
  // keeps all of its bytes.
  auto handle = [&](std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto shown = terminal_output_line(terminal, line);
    if (shown && !shown->empty() && emit) emit(events::acp_terminal, output_event(terminal, *shown));
  };
  while (true) {
    ssize_t n = ::read(output.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      handle(std::string_view(pending).substr(start, nl - start), true);
      start = nl + 1;
    }
    pending.erase(0, start);
    // A line without an end is shown in pieces rather than grown without
    // bound (a final answer is never this long without a line feed).
    if (pending.size() > (size_t{16} << 20)) {
      auto shown = process::utf8_lossy(pending);
      append_terminal_output(terminal, shown);
      if (emit) emit(events::acp_terminal, output_event(terminal, shown));
      pending.clear();
    }
  }
  if (!pending.empty()) handle(pending, false);
}

TerminalExit exit_code_and_signal(const std::optional<process::ExitStatus>& status) {
  if (!status) return TerminalExit{std::nullopt, "SIGKILL"};
  if (status->exited) return TerminalExit{status->code, std::nullopt};
  switch (status->signal) {
    case SIGINT: return TerminalExit{std::nullopt, "SIGINT"};
    case SIGKILL: return TerminalExit{std::nullopt, "SIGKILL"};
    case SIGTERM: return TerminalExit{std::nullopt, "SIGTERM"};
    // Neither an exit nor a signal that ended it (a stop, say).
    case 0:
    case 127: return TerminalExit{1, std::nullopt};
    default: return TerminalExit{std::nullopt, "SIG" + std::to_string(status->signal)};
  }
}

void terminal_waiter(const EventSink& emit, AcpTerminal& terminal) {
  using namespace std::chrono_literals;
  std::optional<process::ExitStatus> status;
  while (true) {
    {
      std::lock_guard lk(terminal.process_mu);
      if (!terminal.process) break;
      auto r = terminal.process->try_wait();
      if (r && *r) {
        status = **r;
        break;
      }
      // A status the system cannot tell is never going to come.
      if (!r) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  for (auto& r : terminal.readers)
    if (r.joinable()) r.join();
  bool noted = false;
  TerminalExit e;
  {
    std::lock_guard lk(terminal.output_mu);
    if (auto answer = std::exchange(terminal.final_answer, std::nullopt)) {
      e = *answer;
    } else {
      e = exit_code_and_signal(status);
      if (e.code == 0 || (!e.code && !e.signal)) e.code = 1;
      terminal.output += kNoFinalAnswer;
      noted = true;
    }
    terminal.exit = e;
  }
  terminal.exited.notify_all();
  if (!emit) return;
  if (noted) emit(events::acp_terminal, output_event(terminal, kNoFinalAnswer));
  emit_terminal(emit, AcpTerminalEvent{terminal.ws_session, terminal.id, std::nullopt, "", true, e.code, e.signal});
}

void kill_session_terminals(AcpSession& session) {
  // The entries stay: a command asked to end still gives its final answer.
  std::vector<std::shared_ptr<AcpTerminal>> all;
  {
    std::lock_guard lk(session.terminals_mu);
    for (auto& [id, t] : session.terminals) all.push_back(t);
  }
  for (auto& t : all) kill_terminal_process(*t);
}

}  // namespace ondrel::acp

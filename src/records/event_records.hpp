// The payloads of the events the core sends the page (app_api/events.hpp names
// each event with its payload). Keys are written in the order listed, as
// the page has always read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

// "pty-output": bytes of a session's terminal, base64.
struct PtyOutputEvent {
  std::string id;
  std::string data;

  static constexpr std::string_view record_name = "PtyOutputEvent";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &PtyOutputEvent::id), required("data", &PtyOutputEvent::data)};
  }
};

// "pty-exit": a session's terminal ended; a host session may say why.
struct PtyExitEvent {
  std::string id;
  std::optional<std::string> reason;

  static constexpr std::string_view record_name = "PtyExitEvent";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("id", &PtyExitEvent::id), field("reason", &PtyExitEvent::reason, Omit::when_none)};
  }
};

// "acp-bridge": a step of setting up an agent's ACP bridge.
struct AcpBridgeEvent {
  std::string agent;
  std::string step;

  static constexpr std::string_view record_name = "AcpBridgeEvent";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("agent", &AcpBridgeEvent::agent), required("step", &AcpBridgeEvent::step)};
  }
};

// "acp-terminal": a terminal an ACP agent runs, as it starts (with its
// command), prints, and ends (with its exit code or signal, either null).
struct AcpTerminalEvent {
  std::string ws_session;
  std::string terminal_id;
  std::optional<std::string> command;
  std::string data;
  bool exited = false;
  std::optional<std::optional<int32_t>> exit_code;
  std::optional<std::optional<std::string>> signal;

  static constexpr std::string_view record_name = "AcpTerminalEvent";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("ws_session", &AcpTerminalEvent::ws_session),
                      required("terminal_id", &AcpTerminalEvent::terminal_id),
                      field("command", &AcpTerminalEvent::command, Omit::when_none),
                      required("data", &AcpTerminalEvent::data),
                      required("exited", &AcpTerminalEvent::exited),
                      field("exit_code", &AcpTerminalEvent::exit_code, Omit::when_none),
                      field("signal", &AcpTerminalEvent::signal, Omit::when_none)};
  }
};

// "secret-check": may this session be handed a secret? The page answers
// with the request's id.
struct SecretCheckEvent {
  std::string session;
  std::string kind;
  std::vector<std::string> held;
  uint64_t id = 0;

  static constexpr std::string_view record_name = "SecretCheckEvent";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("session", &SecretCheckEvent::session), required("kind", &SecretCheckEvent::kind),
                      required("held", &SecretCheckEvent::held), required("id", &SecretCheckEvent::id)};
  }
};

// "secret-request": an agent asks the person for a secret.
struct SecretRequestEvent {
  uint64_t id = 0;
  std::string session;
  std::string kind;
  std::string name;
  std::string purpose;
  std::string scope;
  std::string label;
  std::string project;
  std::string host;

  static constexpr std::string_view record_name = "SecretRequestEvent";
  static constexpr std::size_t array_min = 9;
  static constexpr auto fields() {
    return std::tuple{
        required("id", &SecretRequestEvent::id),           required("session", &SecretRequestEvent::session),
        required("kind", &SecretRequestEvent::kind),       required("name", &SecretRequestEvent::name),
        required("purpose", &SecretRequestEvent::purpose), required("scope", &SecretRequestEvent::scope),
        required("label", &SecretRequestEvent::label),     required("project", &SecretRequestEvent::project),
        required("host", &SecretRequestEvent::host)};
  }
};

// "secret-request-closed": a request no one answered in time.
struct SecretRequestClosedEvent {
  uint64_t id = 0;
  std::string name;

  static constexpr std::string_view record_name = "SecretRequestClosedEvent";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &SecretRequestClosedEvent::id), required("name", &SecretRequestClosedEvent::name)};
  }
};

// "secret-served": a kept secret went to a session.
struct SecretServedEvent {
  std::string name;
  std::string label;
  std::string project;

  static constexpr std::string_view record_name = "SecretServedEvent";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("name", &SecretServedEvent::name), required("label", &SecretServedEvent::label),
                      required("project", &SecretServedEvent::project)};
  }
};

// "secret-note": a sentence for the person about secrets.
struct SecretNoteEvent {
  std::string text;

  static constexpr std::string_view record_name = "SecretNoteEvent";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("text", &SecretNoteEvent::text)}; }
};

// The caller of a tool as the core knows it: its session, its kind
// ("queen", "worker", "lead" or "external") and its process where known.
struct VerifiedCallerRecord {
  std::string session;
  std::string kind;
  std::optional<int64_t> pid;
  std::string pid_source;

  static constexpr std::string_view record_name = "VerifiedCallerRecord";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("session", &VerifiedCallerRecord::session),
                      required("kind", &VerifiedCallerRecord::kind), required("pid", &VerifiedCallerRecord::pid),
                      required("pid_source", &VerifiedCallerRecord::pid_source)};
  }
};

// "queen-tool": a tool call for the page's executor, answered with
// `queen_reply` and the id. `verified` is the caller as the core knows it;
// the Orchestrator's own calls name her session, a worker's its caller, the
// lead's say so.
struct QueenToolEvent {
  std::string tool;
  Json args;
  bool agent = false;
  VerifiedCallerRecord verified;
  std::optional<std::string> ws_session;
  std::optional<std::string> caller;
  bool lead = false;
  uint64_t id = 0;

  static constexpr std::string_view record_name = "QueenToolEvent";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("tool", &QueenToolEvent::tool),
                      required("args", &QueenToolEvent::args),
                      required("agent", &QueenToolEvent::agent),
                      required("verified", &QueenToolEvent::verified),
                      field("ws_session", &QueenToolEvent::ws_session, Omit::when_none),
                      field("caller", &QueenToolEvent::caller, Omit::when_none),
                      field("lead", &QueenToolEvent::lead, Omit::when_false),
                      required("id", &QueenToolEvent::id)};
  }
};

// "queen-permit": may the Orchestrator's session do this without asking?
struct QueenPermitEvent {
  std::string tool;
  Json args;
  std::string ws_session;
  uint64_t id = 0;

  static constexpr std::string_view record_name = "QueenPermitEvent";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("tool", &QueenPermitEvent::tool), required("args", &QueenPermitEvent::args),
                      required("ws_session", &QueenPermitEvent::ws_session), required("id", &QueenPermitEvent::id)};
  }
};

// One file an edit touches: its key across worktrees and its path.
struct OverlapFile {
  std::string file;
  std::string path;

  static constexpr std::string_view record_name = "OverlapFile";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("file", &OverlapFile::file), required("path", &OverlapFile::path)};
  }
};

// "overlap-check": a session is about to edit these files; does another
// session have them open?
struct OverlapCheckEvent {
  std::string ws_session;
  Json agent_session_id;
  std::string tool;
  std::vector<OverlapFile> files;
  uint64_t id = 0;

  static constexpr std::string_view record_name = "OverlapCheckEvent";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("ws_session", &OverlapCheckEvent::ws_session),
                      required("agent_session_id", &OverlapCheckEvent::agent_session_id),
                      required("tool", &OverlapCheckEvent::tool), required("files", &OverlapCheckEvent::files),
                      required("id", &OverlapCheckEvent::id)};
  }
};

struct DropPosition {
  double x = 0;
  double y = 0;

  static constexpr std::string_view record_name = "DropPosition";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("x", &DropPosition::x), required("y", &DropPosition::y)};
  }
};

enum class DropKind { enter, over, drop, leave };
template <>
struct CaseTexts<DropKind> {
  static constexpr std::array<std::string_view, 4> texts{"enter", "over", "drop", "leave"};
};

// "file-drop": files dragged from outside over the page, at a position in
// device pixels.
struct FileDropEvent {
  DropKind type = DropKind::enter;
  DropPosition position;
  std::vector<std::string> paths;

  static constexpr std::string_view record_name = "FileDropEvent";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("type", &FileDropEvent::type), required("position", &FileDropEvent::position),
                      required("paths", &FileDropEvent::paths)};
  }
};

// "remote-setup": a line, step or progress of a set-up job.
struct RemoteSetupEvent {
  std::string job;
  std::string kind;  // "line", "step", "progress", "firm" or "end"
  std::string text;
  uint64_t done = 0;
  uint64_t total = 0;

  static constexpr std::string_view record_name = "RemoteSetupEvent";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("job", &RemoteSetupEvent::job), required("kind", &RemoteSetupEvent::kind),
                      required("text", &RemoteSetupEvent::text), required("done", &RemoteSetupEvent::done),
                      required("total", &RemoteSetupEvent::total)};
  }
};

// "cloud-task-retry": a queued action on a shared task ended; the answer's
// members are passed on as the companion tool gave them (null when absent).
struct CloudTaskRetryEvent {
  std::optional<std::string> host;
  std::string cwd;
  uint64_t number = 0;
  std::string verb;
  std::optional<bool> accept;
  Json ok;
  Json given_up;
  Json code;
  Json error;
  Json state;

  static constexpr std::string_view record_name = "CloudTaskRetryEvent";
  static constexpr std::size_t array_min = 10;
  static constexpr auto fields() {
    return std::tuple{
        required("host", &CloudTaskRetryEvent::host),         required("cwd", &CloudTaskRetryEvent::cwd),
        required("number", &CloudTaskRetryEvent::number),     required("verb", &CloudTaskRetryEvent::verb),
        required("accept", &CloudTaskRetryEvent::accept),     required("ok", &CloudTaskRetryEvent::ok),
        required("given_up", &CloudTaskRetryEvent::given_up), required("code", &CloudTaskRetryEvent::code),
        required("error", &CloudTaskRetryEvent::error),       required("state", &CloudTaskRetryEvent::state)};
  }
};

// "lsp-diagnostics": a language server's diagnostics of one file.
struct LspDiagnosticsEvent {
  std::string cwd;
  std::string host;  // "" for this computer
  std::string path;
  Json diagnostics;

  static constexpr std::string_view record_name = "LspDiagnosticsEvent";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("cwd", &LspDiagnosticsEvent::cwd), required("host", &LspDiagnosticsEvent::host),
                      required("path", &LspDiagnosticsEvent::path),
                      required("diagnostics", &LspDiagnosticsEvent::diagnostics)};
  }
};

}  // namespace ondrel

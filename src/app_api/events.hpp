// The events the core sends the page: each entry names an event, the type
// of its payload and the folders that send it. `AppHandle::emit` takes only
// these entries (an `Event` cannot be made anywhere else), so an event the
// table does not name cannot be sent, and the page's event contract
// (web/src/core/events.gen.ts) is written from the same table by the unit
// test EventContracts.TheGeneratedContractIsCurrent.
//
// A payload is a record (records/event_records.hpp, or one a feature
// exchanges already), a plain value, or `Json` for what the core passes on
// as another program gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/json_read.hpp"
#include "records/agent_envelope.hpp"
#include "records/event_records.hpp"
#include "records/queen_registration.hpp"
#include "records/record.hpp"

namespace ondrel {

struct EventTable;

// An event's name and the folders that send it (features/<name>, "app" or
// "shell", separated by spaces).
class EventSpec {
 public:
  // Why a payload does not read as the entry's type, or none when it does.
  using Misfit = std::optional<std::string> (*)(const Json&);

  constexpr std::string_view name() const { return name_; }
  constexpr std::string_view owners() const { return owners_; }
  // Checks a payload written as JSON (`AppHandle::emit_json`) against the
  // entry's type; the tests' application checks every event it is sent.
  std::optional<std::string> misfit(const Json& payload) const { return misfit_(payload); }
  // Sinks that pass events on by name take an entry where they took a name.
  constexpr operator std::string_view() const { return name_; }

 protected:
  constexpr EventSpec(std::string_view name, std::string_view owners, Misfit misfit)
      : name_(name), owners_(owners), misfit_(misfit) {}

 private:
  std::string_view name_;
  std::string_view owners_;
  Misfit misfit_;
};

template <class P>
std::optional<std::string> event_payload_misfit(const Json& payload) {
  if constexpr (std::is_same_v<P, std::nullptr_t>) {
    if (payload.is_null()) return std::nullopt;
    return std::string("expected null");
  } else {
    auto read = read_record<P>(payload);
    if (!read) return std::move(read.error());
    return std::nullopt;
  }
}

template <class P>
class Event : public EventSpec {
 public:
  using Payload = P;

 private:
  friend struct EventTable;
  constexpr Event(std::string_view name, std::string_view owners) : EventSpec(name, owners, &event_payload_misfit<P>) {}
};

// The JSON of a payload as the page receives it.
template <class P>
Json event_payload_json(const P& payload) {
  if constexpr (Record<P>) return write_record(payload);
  else return Json(payload);
}

struct EventTable {
  template <class P>
  static constexpr Event<P> make(std::string_view name, std::string_view owners) {
    return Event<P>(name, owners);
  }
};

namespace events {

// Sorted by name.
inline constexpr auto acp_bridge = EventTable::make<AcpBridgeEvent>("acp-bridge", "acp");
inline constexpr auto acp_terminal = EventTable::make<AcpTerminalEvent>("acp-terminal", "acp");
inline constexpr auto agent_event = EventTable::make<AgentEnvelope>("agent-event",
                                                                    "acp app attach claude_stream terminals");
// A line of the sign-in helper's output.
inline constexpr auto cloud_signin_line = EventTable::make<std::string>("cloud-signin-line", "signin");
inline constexpr auto cloud_task_retry = EventTable::make<CloudTaskRetryEvent>("cloud-task-retry", "tasks");
// The number of files with unsaved changes, when the person asked to quit.
inline constexpr auto code_quit_asked = EventTable::make<uint32_t>("code-quit-asked", "app");
inline constexpr auto file_drop = EventTable::make<FileDropEvent>("file-drop", "shell");
// The landing status answer, when it changed.
inline constexpr auto landing_status = EventTable::make<Json>("landing-status", "landing");
inline constexpr auto lsp_diagnostics = EventTable::make<LspDiagnosticsEvent>("lsp-diagnostics", "lsp");
inline constexpr auto menu_check_updates = EventTable::make<std::nullptr_t>("menu-check-updates", "app");
// The Help entry chosen: "docs", "keys", "agents" or "mail".
inline constexpr auto menu_help = EventTable::make<std::string>("menu-help", "app");
// "add" or "open".
inline constexpr auto menu_project = EventTable::make<std::string>("menu-project", "app");
inline constexpr auto menu_settings = EventTable::make<std::nullptr_t>("menu-settings", "app");
// The companion's live channel and its events, as the companion sent them.
inline constexpr auto ondrel_channel = EventTable::make<Json>("ondrel-channel", "companion");
inline constexpr auto ondrel_event = EventTable::make<Json>("ondrel-event", "companion");
inline constexpr auto overlap_check = EventTable::make<OverlapCheckEvent>("overlap-check", "context");
inline constexpr auto pty_exit = EventTable::make<PtyExitEvent>("pty-exit", "claude_stream terminals");
inline constexpr auto pty_output = EventTable::make<PtyOutputEvent>("pty-output", "terminals");
inline constexpr auto queen_permit = EventTable::make<QueenPermitEvent>("queen-permit", "app queen");
inline constexpr auto queen_registration = EventTable::make<QueenRegistration>("queen-registration", "orchestrator");
inline constexpr auto queen_tool = EventTable::make<QueenToolEvent>("queen-tool", "queen");
inline constexpr auto remote_setup = EventTable::make<RemoteSetupEvent>("remote-setup", "companion");
inline constexpr auto secret_check = EventTable::make<SecretCheckEvent>("secret-check", "secret_request");
inline constexpr auto secret_note = EventTable::make<SecretNoteEvent>("secret-note", "secret_request");
inline constexpr auto secret_request = EventTable::make<SecretRequestEvent>("secret-request", "secret_request");
inline constexpr auto secret_request_closed = EventTable::make<SecretRequestClosedEvent>("secret-request-closed",
                                                                                         "secret_request");
inline constexpr auto secret_served = EventTable::make<SecretServedEvent>("secret-served", "secret_request");

// Every entry, in the order above.
inline constexpr auto all = std::tuple{
    &acp_bridge,     &acp_terminal,          &agent_event,     &cloud_signin_line,  &cloud_task_retry, &code_quit_asked,
    &file_drop,      &landing_status,        &lsp_diagnostics, &menu_check_updates, &menu_help,        &menu_project,
    &menu_settings,  &ondrel_channel,        &ondrel_event,    &overlap_check,      &pty_exit,         &pty_output,
    &queen_permit,   &queen_registration,    &queen_tool,      &remote_setup,       &secret_check,     &secret_note,
    &secret_request, &secret_request_closed, &secret_served};

}  // namespace events

// The entry of this name, or none.
inline std::optional<EventSpec> find_event(std::string_view name) {
  std::optional<EventSpec> out;
  std::apply([&](const auto*... e) { ((e->name() == name ? (void)(out = *e) : (void)0), ...); }, events::all);
  return out;
}

}  // namespace ondrel

/*
 * Builds the callbacks through which the hook receiver reaches the features. Three probes answer
 * from live state: which process runs a session, which host a channel process belongs to, and
 * whether a post's sender belongs to the session it names. Session lookups go through the shared
 * slot, which is read anew on each call because it is empty until set-up fills it. The lambdas
 * keep a reference to the application, so it must outlive the options and whatever they are handed
 * to.
 */
#include "app/receiver_options.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_api/app_handle.hpp"
#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "features/acp/acp_session.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/caller/hook_sender.hpp"
#include "features/claude_stream/stream_session.hpp"
#include "features/context/overlap.hpp"
#include "features/landing/landing_overlap.hpp"
#include "features/orchestrator/lead_token.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "features/queen/endpoint.hpp"
#include "features/queen/permit.hpp"
#include "features/queen/refusal_log.hpp"
#include "features/queen/round_trip.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/ssh.hpp"
#include "features/secret_request/request.hpp"

namespace ondrel {

HookReceiver::Options receiver_options(AppHandle& app, const std::filesystem::path& data,
                                       std::shared_ptr<std::atomic<SharedSessions*>> sessions_slot) {
  HookReceiver::Options options;
  {
    McpEndpointOptions mcp;
    // The session table is asked first, and an empty slot or an unknown id falls through to the
    // ACP lookup. The slot is captured as a shared pointer, so it stays alive as long as this
    // probe does.
    mcp.probe.session_process = [sessions_slot](std::string_view id) -> std::optional<uint32_t> {
      if (auto* sessions = sessions_slot->load())
        if (auto pid = lookup_session_entry(*sessions, id)) return pid;
      // A session on an agent over ACP is live while its program runs.
      return acp::acp_session_pid(std::string(id));
    };
    // The services are made once, when this lambda is created, and serve every later call. The
    // session and caller kind passed on come from the caller's record, not from the arguments the
    // tool sent.
    mcp.request_secret = [&app, services = secret_request::default_services(data)](const Json& args,
                                                                                   const CallerRecord& caller) {
      return secret_request::queen_request_secret(app, services, args,
                                                  {caller.session, std::string(caller_kind_text(caller.kind))});
    };
    mcp.probe.lead_token_hash = [] { return lead_token_hash(); };
    // Calls of sessions on hosts arrive from the host's shared ssh
    // connection; the host itself tells which of its processes made them.
    mcp.probe.host_of_channel_process = [](uint32_t pid) { return host_for_master_pid(pid); };
    // A failed proof leaves through TRY with its error, so a HostProcess is built only from a
    // proof that held.
    mcp.probe.check_proof_on_host = [](std::string_view host, std::string_view session,
                                       std::string_view name) -> std::expected<HostProcess, std::string> {
      auto found = TRY(verify_host_proof(std::string(host), std::string(session), name));
      return HostProcess{found.first, found.second};
    };
    mcp.overlap_note = [](std::string_view tool, const Json& args) {
      return landing::landing_overlap_note(tool, args);
    };
    // The Orchestrator's calls that need the person, when she runs on an ACP agent.
    mcp.queen_check = [&app](std::string_view session, std::string_view tool,
                             const Json& args) -> std::optional<std::string> {
      // Made afresh for each tool call. The permit question goes to the page with a limit of four
      // seconds.
      QueenGateIo io;
      io.emit_agent_event = [&app](const Json& envelope) { app.emit_json(events::agent_event, envelope); };
      io.ask_permit = [&app](const Json& payload) {
        return sentence_only(ask_ui_and_wait(app, events::queen_permit, payload, std::chrono::seconds(4)));
      };
      return queen_agent_tool_call(std::string(session), std::string(tool), args, io);
    };
    // The finished set moves into one shared constant object, so copies of this handler share it.
    // Fields must be set above this point, since the local one is moved from here.
    options.mcp = [&app, mcp = std::make_shared<const McpEndpointOptions>(std::move(mcp))](
                      std::unique_ptr<HttpExchange> e, bool agent) { queen_mcp_http(app, std::move(e), agent, *mcp); };
  }
  {
    // Hook posts, permits and overlap checks speak only for their own
    // session: the post's process is the session's or one it started.
    HookSenderProbe probe;
    // Looks in the session table first, then among stream sessions. A stream session that has
    // ended counts as having no place.
    probe.session_place = [sessions_slot](std::string_view id) -> std::optional<HookSessionPlace> {
      if (auto* sessions = sessions_slot->load())
        if (auto place = lookup_session_place(*sessions, id))
          return HookSessionPlace{place->pid, place->host, place->cwd};
      if (auto stream = claude_stream::find_stream_session(std::string(id)); stream && !(*stream)->ended) {
        // Read once, so the test and the cast below see the same value. With a pid of 0 or less
        // the place still carries the folder, but no process.
        const pid_t pid = (*stream)->pid.load();
        return HookSessionPlace{pid > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(pid)) : std::nullopt,
                                std::nullopt, (*stream)->cwd};
      }
      return std::nullopt;
    };
    probe.host_of_channel_process = [](uint32_t pid) { return host_for_master_pid(pid); };
    options.hook_sender = [probe = std::move(probe)](const HttpRequest& request, std::string_view session,
                                                     bool host) -> std::expected<void, std::string> {
      auto sender = check_hook_sender(session, request.peer_inode, host, probe);
      if (sender) return {};
      const std::string pid = sender.error().pid ? "pid " + std::to_string(*sender.error().pid) + " (socket)"
                                                 : std::string("pid unknown");
      // Logged before the refusal is returned, with the pid when the check found one, such as "pid
      // 4321 (socket)".
      log_refused_call("hook", session, std::nullopt, pid, sender.error().message);
      return std::unexpected(sender.error().message);
    };
  }
  options.permit = [&app](std::unique_ptr<HttpExchange> e) { queen_permit_http(app, std::move(e)); };
  options.overlap = [&app](std::unique_ptr<HttpExchange> e, bool host) {
    context::overlap_check(app, std::move(e), host);
  };
  return options;
}

}  // namespace ondrel

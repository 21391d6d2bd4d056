// The host road of a session start: what the host tells about the project
// folder (and the trust step for Claude Code there), the session's files
// in the host session folder, its start and attach lines, and the private
// tmux session that keeps the agent running while this computer is away.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/host_hygiene/forwarding.hpp"
#include "features/launch_plan/launch_plan.hpp"
#include "features/remote/host_session.hpp"
#include "features/roles/brief.hpp"

namespace ondrel {

struct AppState;
struct HostStart;

using HostLaunchProbe = launch_plan::HostProbe;

// The script the probe runs on the host (pure). `claude` adds the trust step.
std::string host_launch_probe_script(std::string_view folder, bool claude);
// Reads the probe's answer; `folder` is the folder as the caller gave it.
std::expected<HostLaunchProbe, std::string> parse_host_launch_probe(std::string_view alias, std::string_view folder,
                                                                    std::string_view out);
// Reads the proxy check's JSON line (the "proxy" block) into the probe's
// proxy fields; no line or an unreadable one is "not reported".
void read_host_proxy_answer(const std::optional<std::string>& answer, HostLaunchProbe& p);
std::expected<HostLaunchProbe, std::string> host_launch_probe(const std::string& alias, const std::string& folder,
                                                              bool claude);

// Writes the named files into the host session folder with the host file
// writer (folder 0700, files 0600, each whole through a rename; its
// refusals and errors are its own); launches of one session on one host
// write one after the other.
using HostFiles = std::vector<std::pair<std::string, std::string>>;
std::expected<void, std::string> write_host_session_files(const std::string& alias, const std::string& home,
                                                          const std::string& id, const HostFiles& files);

struct HostLaunch {
  std::vector<std::string> attach;
  std::string home, folder;
  std::vector<std::pair<std::string, std::string>> env;
  std::string start_line, resume_line;
  uint16_t cols = 80, rows = 24;
  std::string host;
  std::string id;
  // What preparing the host again needs when the link comes back.
  uint16_t hook_port = 0;
  host_hygiene::ForwardTokens tokens;
  // The Orchestrator's session: her registration is tried again at once
  // each time the link comes back.
  bool queen = false;
  // This launch started the tmux session there (false: it found the one
  // still running and attaches to it).
  bool started_there = false;
};

// The start and resume lines of the session and the files it needs beside
// tmux.conf (pure; `home` names the host session folder).
struct HostLines {
  std::string start, resume;
  HostFiles files;
};
// What goes before and after `claude` on the Claude road: the rights
// prefix, the command's environment assignments and the MCP files (names in
// the host session folder).
struct HostClaudeParts {
  std::string prefix, env;
  std::vector<std::string> mcp_files;
};
std::expected<HostLines, std::string> host_session_lines(const HostStart& s, std::string_view home,
                                                         std::string_view agent_args,
                                                         const HostClaudeParts& parts = {});

// A local MCP configuration made to reach the app from a host: each server
// that names the app's loopback endpoints starts the run folder's bridge.
std::expected<std::string, std::string> rewrite_mcp_config_for_remote(std::string_view text, uint16_t port,
                                                                      std::string_view run_dir);

// The sentence that refuses a session without a verified proxy on a host
// set to refuse such sessions; none otherwise.
std::optional<std::string> proxy_refusal(bool via_verified_proxy, bool refuses, std::string_view note,
                                         std::string_view host);

// The Orchestrator's folder name on the host as its last probe (a day at
// most) found it: "rovu-zavoz", else "ondrel-orchestrator".
std::string host_orchestrator_folder(const std::string& host);

// Prepares the host (its socket forwarded back to the app), probes it, writes the session's files, starts the session
// in the private tmux server (or reuses the one still running for a resume) and answers how to attach to it.
std::expected<HostLaunch, Failure> build_session_launch(AppState& state, const HostStart& s);

// Called when the attached terminal's ssh dropped: the session is started
// again when it no longer runs there; the new attach argument list.
std::expected<std::vector<std::string>, std::string> reconnect_host_launch(const HostLaunch& launch);

}  // namespace ondrel

// Host forwarding: before a session or the host file service starts on a
// host, its shared ssh connection forwards the socket
// ~/.local/share/reror-oradod/run/app.sock there back to the application's
// loopback server, and the run folder gets the files sessions talk through
// (curl configurations for the hook, permit and overlap posts, the MCP and
// agent tokens, and the MCP bridge). A host that another instance of the
// application (on a cloud host) holds is left to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::host_hygiene {

struct ForwardTokens {
  std::string channel;  // accepted on /hook/, /permit/ and /overlap/ from hosts
  std::string mcp;      // after /mcp/
  std::string agent;    // after /agent/
};

// The application's tokens: its hook receiver's host channel token, then
// the hook and agent tokens it was started with.
ForwardTokens app_forward_tokens(std::string_view hook_token, std::string_view agent_token);

// Prepares the host (see above) and settles its owed session ends; the
// error is one sentence for the person.
std::optional<std::string> hygiene_host_forward(const std::string& host, uint16_t port, const ForwardTokens& tokens);

// 0: this application answers through the host's socket; 1: another
// instance on a cloud host does; 2: the channel does not work; 3: unknown.
int channel_state(const std::string& host);
// The state from the check script's output (pure).
int parse_channel_answer(std::string_view out, std::string_view identity);
// Whether this application's identity answers through the host's socket.
bool channel_answers(const std::string& host);

// The contents of the run folder's files, in the order they are written.
struct RunFile {
  std::string name, content;
};
std::vector<RunFile> run_files(std::string_view run_dir, const ForwardTokens& tokens);

extern const std::string_view kBridgePy;

}  // namespace ondrel::host_hygiene

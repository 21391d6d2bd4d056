/*
 * Builds a Markdown guide for agents as one string and returns it, prints it or stores it as
 * agent-help.md in the data folder. The tool names come from the catalogue, and the gate functions
 * sort them by caller, so the count, the table and the "who may call what" lists follow one
 * source; the other sections are fixed text with the version, paths and binary name filled in.
 * Storing goes through a temporary file in the same folder that is renamed at the end, so a reader
 * finds either the previous guide or the complete new one. No state is kept between calls.
 */
#include "features/support/agent_help.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/places.hpp"
#include "features/queen/catalogue.hpp"
#include "features/queen/tool_gate.hpp"

namespace ondrel {

namespace {

constexpr std::string_view kLeadVariable = "ONDREL_CLOUD_LEAD";

// Keeps the catalogue's order, which becomes the order of the guide's table and lists. An entry
// without a string "name" is skipped, and a catalogue that is not an array gives an empty list, so
// the guide then says "Tools (0)" instead of failing.
std::vector<std::string> catalogue_names() {
  std::vector<std::string> out;
  Json tools = queen_mcp_tools();
  if (!tools.is_array()) return out;
  for (const auto& t : tools)
    if (t.is_object())
      if (auto n = t.find("name"); n != t.end() && n->is_string()) out.push_back(n->get<std::string>());
  return out;
}

std::string backticked(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "`" : ", `") + n + "`";
  return out;
}

// Made to be appended to a finished sentence, hence the leading space: "Also" with one tool x
// gives " Also: `x`.". An empty list adds nothing, so no label is left without tools behind it.
std::string also(std::string_view label, const std::vector<std::string>& names) {
  if (names.empty()) return "";
  return " " + std::string(label) + ": " + backticked(names) + ".";
}

// For example, 2 (ENOENT) gives "No such file or directory (os error 2)".
std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::string agent_help_binary() {
  std::error_code ec;
  // The error_code overload reports a failed read through ec instead of throwing, so the guide can
  // still be built, with the bare name in place of the path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec || exe.empty() ? std::string("ondrel-workspace") : exe.string();
}

std::string agent_help_quoted(const std::string& binary) {
  std::string out = "\"";
  for (char c : binary) {
    // These four keep a special meaning inside double quotes in a POSIX shell; a space or a single
    // quote does not, so it passes unchanged.
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string build_agent_help(const std::filesystem::path& data, const std::string& binary) {
  const std::string v = ONDREL_VERSION;
  // The path appears in two forms: b as it is, for an MCP client's command field, and q in quotes,
  // for lines meant to be pasted into a shell.
  const std::string& b = binary;
  const std::string q = agent_help_quoted(binary);
  const std::string l(kLeadVariable);
  const auto names = catalogue_names();
  std::vector<std::string> open, lead, workers;
  for (const auto& n : names) {
    // A tool that an outside agent may call goes into the first list alone; the other two hold
    // just what a Lead or a worker gets beyond it. A tool may land in both of those or in neither,
    // and in the last case the table below still shows it.
    if (!tool_gate(CallerKind::external, n)) open.push_back(n);
    else {
      if (tool_open_to_class(CallerKind::lead, n)) lead.push_back(n);
      if (tool_open_to_class(CallerKind::worker, n)) workers.push_back(n);
    }
  }
  std::string t;
  t += "# Ondrel " + v + ": help for agents\n\n";
  t += "This guide is made by the installed app, version " + v +
       ", from its own code: every command, file, tool and setting below exists in exactly this version. After an "
       "update, read it again with `" +
       q + " agent-help`.\n\n";
  t += "## Connect\n\n";
  t += "The app is an MCP server for agents. Its binary bridges stdio to the running app, so the app must be open.\n\n";
  t += "- Claude Code: `claude mcp add ondrel -- " + q + " mcp`\n";
  t += "- Any other MCP client: command `" + b + "`, argument `mcp`, over stdio.\n\n";
  t +=
      "Without a Lead token the app knows you as an outside agent: you may call the tools open to every agent. The app "
      "checks every call; a refused call is logged with your process.\n\n";
  t += "## Commands\n\n`<binary>` is `" + q + "`.\n\n";
  t += "| Command | What it does |\n| --- | --- |\n";
  t += "| `<binary> mcp` | The stdio MCP server; it forwards to the running app. |\n";
  t += "| `<binary> agent-help` | Prints this guide. |\n";
  t +=
      "| `<binary> tools` | Lists the tools, one per line: its name and who may call it. `--json` prints the full list "
      "with each tool's parameters. |\n";
  t +=
      "| `<binary> call <tool> [<arguments> \\| -]` | Calls one tool without MCP, as an outside agent, through the "
      "same "
      "running app. The arguments are one JSON object; `-` reads them from stdin. Prints the tool's text; a refusal or "
      "a failed tool goes to stderr with exit code 1. |\n";
  t += "| `<binary> keeper`, `<binary> engine` | The app runs these itself. Do not start them. |\n\n";
  t += "## Tools (" + std::to_string(names.size()) + ")\n\n| Tool | Who may call it |\n| --- | --- |\n";
  for (const auto& n : names) t += "| `" + n + "` | " + tool_audience_label(n) + " |\n";
  t += "\nWhat each tool does and its parameters come with `tools/list`.\n\n";
  t += "## Who may call what\n\n";
  t += open.empty() ? std::string("- **Every agent**: no tool.\n") : "- **Every agent**: " + backticked(open) + ".\n";
  t += "- **Lead**: an agent whose MCP config sets `" + l +
       "` to the Lead token the person created in Settings › Account › Lead token." + also("Also", lead) +
       " Never what the person decides in the app: approvals, plan scope, budget, task decisions, merges, verify.\n";
  t += "- **Workers**: sessions the app started with a role." +
       also("Also, for themselves and the helpers they started", workers) + "\n";
  t += "- **Orchestrator**: every tool.\n\n";
  t += "## Files\n\nIn `" + data.string() + "`:\n\n| File | What it is |\n| --- | --- |\n";
  t +=
      "| `agent-endpoint.json` | Where the running app listens for agents (port and path): its path carries the token; "
      "never print, copy or send it. Rewritten at every start, readable only by you. The `mcp` bridge reads it; you "
      "never need to. |\n";
  t += "| `agent-token` | The agent endpoint's token. Never print, copy or send it. |\n";
  t += "| `lead-token.json` | Only a hash of the Lead token; the token itself is never stored. |\n";
  t += "| `agent-help.md` | This guide, written at every start. |\n\n";
  t += "## Settings\n\n| Where | What it changes for an agent |\n| --- | --- |\n";
  t += "| Settings › Account › Lead token | Only the person creates, replaces or revokes it; it is shown once. A "
       "revoked "
       "token opens nothing from its next request on. |\n";
  t += "| `" + l +
       "` | The environment variable the `mcp` bridge reads the Lead token from. Unset: you call as an outside "
       "agent. |\n";
  t += "| Settings › Help & privacy › Help for agents | Shows this guide and copies it. |\n";
  return t;
}

std::string build_agent_help(const std::filesystem::path& data) { return build_agent_help(data, agent_help_binary()); }

// The data folder must already exist, as it is not created here. Every failure after the open goes
// through fail, which removes the temporary file, so an earlier agent-help.md stays untouched.
std::expected<std::filesystem::path, std::string> write_agent_help(const std::filesystem::path& data) {
  const std::filesystem::path target = data / "agent-help.md";
  const std::string text = build_agent_help(data);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The part of the clock below one second: 1700000000123456789 gives 123456789. With process 4242
  // the name becomes ".agent-help.md.4242.123456789.tmp". A clock before 1970 gives 0, which keeps
  // a minus sign out of the name.
  const long long part = nanos > 0 ? nanos % 1000000000LL : 0;
  const std::filesystem::path temp = data / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                             std::to_string(part) + ".tmp");
  // O_EXCL refuses a name that is already taken. This error returns directly, not through fail,
  // because a file found under that name is not this call's to unlink.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Takes the error number as an argument because close and unlink may change errno before the
  // text is made.
  auto fail = [&](int err) -> std::expected<std::filesystem::path, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as EIO; continuing would loop
    // for ever. A short write is normal and goes on with the rest.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The content must reach the disk before the rename, or a power loss could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  int closing = fd;
  // Cleared before the close so that fail does not close the number again: a descriptor is
  // released even when close reports an error, and another thread may already have been given the
  // same number.
  fd = -1;
  if (::close(closing) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return target;
}

int print_agent_help() {
  const std::string text = build_agent_help(app_data_dir());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace ondrel

#include "features/code/tool_reads.hpp"

#include <charconv>
#include <chrono>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/runners.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::code {

namespace {

ToolOutcome answered(std::string text, const char* via) {
  return {ToolOutcome::Kind::Answered, strip_stale_banner(std::move(text)), via};
}
ToolOutcome failed(std::string text) { return {ToolOutcome::Kind::Failed, strip_stale_banner(std::move(text)), {}}; }

// An output cut at the cap is no answer, and its first part is no reason
// either: the failure says only that it was too long.
ToolOutcome too_long() {
  return {ToolOutcome::Kind::Failed, "Ondrel's answer was longer than 16 MiB, so it was not read.", {}, true};
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A signed 32-bit integer, its optional sign and digits and nothing else.
std::optional<int32_t> whole_int(std::string_view s) {
  // One sign at most: "+-1" is no number.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view first_line(std::string_view t) {
  if (auto lf = t.find('\n'); lf != std::string_view::npos) t = t.substr(0, lf);
  if (t.ends_with('\r')) t.remove_suffix(1);
  return t;
}

}  // namespace

std::vector<std::string> ondrel_call_args(const std::string& tool, const Json& arguments, const std::string& root) {
  return {"call", tool, "--project-root", root, "--json", json::dump(arguments)};
}

ToolOutcome call_ondrel_tool(HostFileService& host_files, const HostArg& host, const std::string& tool,
                             const Json& arguments, const std::string& root) {
  if (host) {
    auto run = host_ondrel_cli(host_files, host, root, ondrel_call_args(tool, arguments, root), {});
    if (!run) return {};
    // An output the host's service cut short is no answer, as on this
    // computer, whatever the exit code.
    if (run->cut) return too_long();
    if (run->code == 0) return answered(text::utf8_lossy(run->out), "cli");
    return failed(blank(run->err) ? text::utf8_lossy(run->out) : run->err);
  }
  auto service = call_service_tool(tool, arguments, root);
  using K = ServiceToolOutcome::Kind;
  if (service.kind == K::Answered) return answered(tool_result_text(service.result), "service");
  if (service.kind == K::Refused || service.kind == K::Failed) return failed(service.sentence);
  auto run = run_ondrel_shell_line(tool_call_line(tool, arguments, root), root);
  if (!run) return {};
  if (run->stdout_cut) return too_long();
  if (run->success) return answered(text::utf8_lossy(run->stdout_bytes), "cli");
  return failed(text::utf8_lossy(blank(run->stderr_bytes) ? run->stdout_bytes : run->stderr_bytes));
}

ToolOutcome ondrel_ctx_read(HostFileService& host_files, const HostArg& host, const std::string& root,
                            const std::string& rel_path) {
  return call_ondrel_tool(host_files, host, "ctx_read", Json{{"path", rel_path}, {"raw", true}}, root);
}

std::string strip_stale_banner(std::string t) {
  if (!t.starts_with("[CONTEXT STALE]")) return t;
  auto gap = t.find("\n\n");
  if (gap == std::string::npos) return t;
  return t.substr(gap + 2);
}

std::string refusal_sentence(std::string_view input) {
  std::string_view t = text::trim(text::trim(first_line(text::trim(input))));
  if (t.starts_with("error:")) t = text::trim(t.substr(6));
  if (t.starts_with('-')) {
    auto colon = t.find(": ");
    if (colon != std::string_view::npos) {
      bool digits = true;
      for (char c : t.substr(1, colon - 1)) digits = digits && c >= '0' && c <= '9';
      if (digits) t = t.substr(colon + 2);
    }
  }
  if (t.starts_with("path: ")) t.remove_prefix(6);
  if (t.starts_with("ERROR: ")) t.remove_prefix(7);
  t = text::trim(t);
  if (t.empty()) return "Ondrel refused this file.";
  return text::first_chars(t, 240);
}

bool is_policy_refusal(std::string_view input) {
  std::string t = text::ascii_lower(input);
  for (const char* w :
       {"boundary", "secret", "blocked", "not allowed", "denied", "forbidden", "policy", "jail", "withheld"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

bool ctx_tree_unlisted(std::string_view text) {
  for (auto line : trimmed_lines(text))
    if (line.find("[cross-agent cache") != std::string_view::npos || line.starts_with("ERROR:")) return true;
  return false;
}

std::vector<TreeEntry> parse_ctx_tree(std::string_view t) {
  std::vector<TreeEntry> out;
  size_t i = 0;
  while (i < t.size()) {
    size_t lf = t.find('\n', i);
    if (lf == std::string_view::npos) lf = t.size();
    std::string_view line = t.substr(i, lf - i);
    i = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '\t' || line[0] == ' ') continue;
    if (line.starts_with('[') || line.starts_with("\u2500") || line.starts_with("\u2026") || line.starts_with("..."))
      continue;
    std::string_view trimmed = text::trim(line);
    if (trimmed.size() >= 7 && trimmed.starts_with("--- ") && trimmed.ends_with(" ---")) continue;
    line = text::trim_end(line);
    TreeEntry e;
    auto open = line.rfind("/ (");
    bool counted = false;
    if (open != std::string_view::npos && open > 0 && line.ends_with(')') && line.size() >= open + 4) {
      counted = true;
      for (char c : line.substr(open + 3, line.size() - open - 4)) counted = counted && c >= '0' && c <= '9';
    }
    if (counted) e = {std::string(line.substr(0, open)), true};
    else if (line.size() > 1 && line.ends_with('/')) e = {std::string(line.substr(0, line.size() - 1)), true};
    else e = {std::string(line), false};
    if (e.name.find('/') != std::string::npos || e.name == ".git") continue;
    out.push_back(std::move(e));
  }
  return out;
}

bool has_failed_exit_note(std::string_view input) {
  std::string_view t = text::trim_end(input);
  if (!t.ends_with(']')) return false;
  auto at = t.rfind("[exit:");
  if (at == std::string_view::npos) return false;
  auto n = whole_int(t.substr(at + 6, t.size() - 1 - (at + 6)));
  return n && *n != 0;
}

std::optional<std::string> output_unless_failed(std::string_view input, std::string_view via) {
  std::string_view t = input;
  if (via == "cli" && t.ends_with('\n')) t.remove_suffix(1);
  std::string_view end = text::trim_end(t);
  if (auto at = end.rfind("[exit:"); at != std::string_view::npos) {
    std::string_view rest = end.substr(at + 6);
    while (rest.ends_with(']')) rest.remove_suffix(1);
    if (auto n = whole_int(rest); n && *n != 0) return std::nullopt;
  }
  return std::string(t);
}

GatewaySplit split_gateway_note(std::string_view t) {
  auto lf = t.find('\n');
  std::string_view line = text::trim_end(first_line(t));
  if (line.starts_with("[ondrel gateway:") && line.ends_with(']')) {
    std::string_view reason = line;
    while (reason.starts_with("[ondrel gateway:")) reason.remove_prefix(16);
    while (reason.ends_with(']')) reason.remove_suffix(1);
    reason = text::trim(reason);
    std::string body = lf == std::string_view::npos ? std::string() : std::string(t.substr(lf + 1));
    return {std::move(body), "Ondrel withheld parts of this version (" + std::string(reason) + ")."};
  }
  return {std::string(t), std::nullopt};
}

}  // namespace ondrel::code

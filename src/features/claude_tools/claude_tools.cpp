#include "features/claude_tools/claude_tools.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/login_env.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::claude_tools {

namespace {

namespace fs = std::filesystem;

bool plain_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// What each program file was found to know: tool → unknown.
std::mutex memo_lock;
std::map<std::string, std::map<std::string, bool>>& memo() {
  static std::map<std::string, std::map<std::string, bool>> m;
  return m;
}

std::optional<std::string> program_key(const std::string& program) {
  struct stat st{};
  if (program.empty() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return program + '\0' + std::to_string(st.st_size) + '\0' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

// One run of the program that only reads its arguments and settles its
// permission rules: no conversation on standard input, so it asks no model;
// no setting sources, so no hooks of the person's run.
std::set<std::string> ask_program(const std::string& program, const std::vector<std::string>& tools) {
  std::string folder = (fs::temp_directory_path() / "ondrel-claude-tools-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return {};
  const std::string log = folder + "/debug.log";
  std::string joined;
  for (const auto& t : tools) joined += (joined.empty() ? "" : ",") + t;
  auto cmd = process::Command::argv(program, {"-p", "--debug-file", log, "--disallowedTools", joined, "--input-format",
                                              "stream-json", "--output-format", "stream-json", "--verbose",
                                              "--strict-mcp-config", "--setting-sources", ""});
  if (auto login = login_shell_env())
    if (auto path = login->find("PATH"); path != login->end()) cmd.env("PATH", path->second);
  cmd.env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1").in(folder);
  auto run = process::run_with_timeout(cmd, std::chrono::seconds(15));
  std::set<std::string> unknown;
  if (run && run->status.success())
    if (auto text = read_file_text(log)) unknown = unknown_in_debug_log(*text);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return unknown;
}

}  // namespace

const std::vector<std::string>& app_rule_tools() {
  static const std::vector<std::string> tools{"Edit", "Write", "MultiEdit", "NotebookEdit", "Agent",
                                              "Task", "Bash",  "Grep",      "Glob",         "EnterPlanMode"};
  return tools;
}

std::string_view rule_tool(std::string_view rule) {
  return text::trim(rule.substr(0, std::min(rule.find('('), rule.size())));
}

std::set<std::string> unknown_in_debug_log(std::string_view log) {
  std::set<std::string> out;
  constexpr std::string_view kRule = "deny rule \"";
  for (std::string_view line : text::lines(log)) {
    const size_t at = line.find(kRule);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kRule.size());
    const size_t close = rest.find('"');
    if (close == std::string_view::npos || !rest.substr(close + 1).starts_with(" matches no")) continue;
    const std::string_view tool = rule_tool(rest.substr(0, close));
    if (!tool.empty()) out.emplace(tool);
  }
  return out;
}

std::vector<std::string> known_rules(const std::vector<std::string>& rules, const std::set<std::string>& unknown) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    if (!unknown.contains(std::string(rule_tool(r)))) out.push_back(r);
  return out;
}

std::string known_rule_list(std::string_view rules, const std::set<std::string>& unknown) {
  std::string out;
  while (!rules.empty()) {
    const size_t comma = std::min(rules.find(','), rules.size());
    const std::string_view rule = text::trim(rules.substr(0, comma));
    rules.remove_prefix(std::min(comma + 1, rules.size()));
    if (rule.empty() || unknown.contains(std::string(rule_tool(rule)))) continue;
    out += (out.empty() ? "" : ",") + std::string(rule);
  }
  return out;
}

std::set<std::string> unknown_tools(const std::string& program, const std::vector<std::string>& tools) {
  auto key = program_key(program);
  if (!key) return {};
  std::vector<std::string> ask;
  {
    std::lock_guard lock(memo_lock);
    const auto& known = memo()[*key];
    for (const auto& t : tools) {
      const std::string name(rule_tool(t));
      if (plain_tool_name(name) && !known.contains(name) && std::ranges::find(ask, name) == ask.end())
        ask.push_back(name);
    }
  }
  if (!ask.empty()) {
    const auto found = ask_program(program, ask);
    std::lock_guard lock(memo_lock);
    auto& known = memo()[*key];
    for (const auto& t : ask) known[t] = found.contains(t);
  }
  std::set<std::string> out;
  std::lock_guard lock(memo_lock);
  const auto& known = memo()[*key];
  for (const auto& t : tools)
    if (auto it = known.find(std::string(rule_tool(t))); it != known.end() && it->second) out.insert(it->first);
  return out;
}

}  // namespace ondrel::claude_tools

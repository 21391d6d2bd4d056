/*
 * Finds the agent program running in the foreground below a terminal's shell from the text of a
 * `ps` listing. The listing comes from this computer or over a host connection, and both are
 * cached briefly so that repeated questions do not each start a `ps`. The table is read into rows,
 * the descendants of the root process are ordered by nearness, and the first foreground one whose
 * command line names a known agent gives the answer. A failed listing is an empty table, which
 * leads to no agent.
 */
#include "features/term_agent/term_agent.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/process.hpp"
#include "base/ps_lines.hpp"
#include "base/text.hpp"
#include "features/remote/runner.hpp"

namespace ondrel {

namespace {

// Program name on the left, the id answered on the right; they differ for "cursor-agent" and
// "kiro-cli". Names must match whole and in the same case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kProgramNames{{
    {"claude", "claude"},
    {"codex", "codex"},
    {"gemini", "gemini"},
    {"cursor-agent", "cursor"},
    {"opencode", "opencode"},
    {"copilot", "copilot"},
    {"goose", "goose"},
    {"qwen", "qwen"},
    {"cline", "cline"},
    {"droid", "droid"},
    {"kiro-cli", "kiro"},
    {"aider", "aider"},
    {"amp", "amp"},
}};

// Pieces looked for anywhere in a script's path when an interpreter runs the agent. They are tried
// from the top, and the first that fits wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPackagePaths{{
    {"@anthropic-ai/claude-code/", "claude"},
    {"@openai/codex/", "codex"},
    {"@google/gemini-cli/", "gemini"},
    {"@github/copilot/", "copilot"},
    {"@qwen-code/qwen-code/", "qwen"},
    {"@sourcegraph/amp/", "amp"},
    {"opencode-ai/", "opencode"},
    {"cline/", "cline"},
}};

constexpr size_t kMaxProcesses = 4096;
// The "=" after each column leaves out the heading line. `args` stands last because it may hold
// spaces. `host_process_list` asks for the same columns, as `read_rows` serves both.
const char* const kPsArgs[] = {"-A", "-o", "pid=,ppid=,stat=,args="};

std::optional<std::string_view> agent_named(std::string_view program) {
  for (const auto& [name, id] : kProgramNames)
    if (program == name) return id;
  return std::nullopt;
}

// Versioned names need digits alone after the dot: "python3.12" passes, "python3." and
// "python3.12-dbg" do not.
bool is_interpreter(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kPlain{"bun",  "npx",  "node",   "deno",
                                                          "pnpx", "bunx", "python", "python3"};
  for (auto p : kPlain)
    if (name == p) return true;
  constexpr std::string_view kVersioned = "python3.";
  if (!name.starts_with(kVersioned) || name.size() == kVersioned.size()) return false;
  for (char c : name.substr(kVersioned.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (auto w = split_first_word(text)) {
    out.push_back(w->first);
    text = w->second;
  }
  return out;
}

// The next line of the table, taken off its front.
std::string_view take_line(std::string_view& table) {
  // A last line without a line break is still returned, and the table is then empty, which ends
  // the callers' loops.
  auto nl = table.find('\n');
  std::string_view line = table.substr(0, nl);
  table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
  return line;
}

// The process and parent ids at the front of a line, and what follows them.
struct Ids {
  uint32_t pid, ppid;
  std::string_view rest;
};

std::optional<Ids> read_ids(std::string_view line) {
  auto pid_w = split_first_word(line);
  if (!pid_w) return std::nullopt;
  auto ppid_w = split_first_word(pid_w->second);
  if (!ppid_w) return std::nullopt;
  auto pid = parse_process_id(pid_w->first), ppid = parse_process_id(ppid_w->first);
  if (!pid || !ppid) return std::nullopt;
  return Ids{*pid, *ppid, ppid_w->second};
}

// Both views point into the table text, so rows must not outlive it.
struct Row {
  uint32_t pid, ppid;
  std::string_view stat, args;
};

std::vector<Row> read_rows(std::string_view table) {
  std::vector<Row> rows;
  while (!table.empty()) {
    auto ids = read_ids(take_line(table));
    // A line without two readable ids or a state is skipped, and the rest of the table still
    // counts.
    if (!ids) continue;
    auto stat_w = split_first_word(ids->rest);
    if (!stat_w) continue;
    rows.push_back({ids->pid, ids->ppid, stat_w->first, text::trim(stat_w->second)});
  }
  return rows;
}

struct Snapshot {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// This computer's snapshot, one text that its callers share.
struct SharedSnapshot {
  std::shared_ptr<const std::string> text;
  std::chrono::steady_clock::time_point at;
};

}  // namespace

// One leading "+" is allowed. Empty text, "-5", "12a" and 4294967296, which is past 32 bits, give
// none.
std::optional<uint32_t> parse_process_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// " 12  7 S+" gives "12" and " 7 S+": spaces before the word go, and just one after it. Bytes that
// are not valid UTF-8 count as part of a word.
std::optional<std::pair<std::string_view, std::string_view>> split_first_word(std::string_view text) {
  auto is_space_at = [&](size_t i, size_t& len) {
    auto step = text::decode_utf8(text, i);
    len = step.len;
    return step.ok && text::is_unicode_space(step.cp);
  };
  size_t i = 0, len = 0;
  while (i < text.size() && is_space_at(i, len)) i += len;
  if (i == text.size()) return std::nullopt;
  size_t start = i;
  while (i < text.size() && !is_space_at(i, len)) i += len;
  size_t rest = i;
  if (rest < text.size()) rest += len;  // past the one space that ends the word
  return std::pair{text.substr(start, i - start), text.substr(rest)};
}

std::optional<std::string> agent_from_command_line(std::string_view command_line) {
  auto words = words_of(command_line);
  if (words.empty()) return std::nullopt;
  // One word ending in "-acp" anywhere on the line rules the process out, before its program name
  // is looked at.
  for (auto w : words)
    if (w.ends_with("-acp")) return std::nullopt;
  std::string_view program = base_name(words[0]);
  if (auto id = agent_named(program)) {
    if (words.size() > 1 && words[1] == "acp") return std::nullopt;
    return std::string(*id);
  }
  if (!is_interpreter(program)) return std::nullopt;
  for (size_t i = 1; i < words.size(); ++i) {
    // Options are passed over and the first other word decides alone: "node
    // /lib/@openai/codex/bin/x.js" gives codex by its path, and "python3 -m aider" gives aider by
    // its name. Later words are not tried.
    if (words[i].starts_with('-')) continue;
    std::string_view script = words[i];
    for (const auto& [piece, id] : kPackagePaths)
      if (script.find(piece) != std::string_view::npos) return std::string(id);
    if (auto id = agent_named(base_name(script))) return std::string(*id);
    return std::nullopt;
  }
  return std::nullopt;
}

// Lists the root and its descendants level by level. With root 10 and the lines "11 10", "12 11"
// and "13 10" (child, then parent) the result is 10, 11, 13, 12.
std::vector<uint32_t> parse_process_table(uint32_t root, std::string_view table) {
  std::unordered_map<uint32_t, std::vector<uint32_t>> children;
  while (!table.empty())
    if (auto ids = parse_number_pair_line(take_line(table))) children[ids->second].push_back(ids->first);
  std::vector<uint32_t> out{root};
  // An id is taken once, so a process listed as its own parent or a loop of parents cannot keep
  // the walk going.
  std::unordered_set<uint32_t> seen{root};
  // The list grows while it is walked, so it is read by index; an iterator could be invalidated by
  // push_back.
  for (size_t next = 0; next < out.size() && out.size() < kMaxProcesses; ++next) {
    auto it = children.find(out[next]);
    if (it == children.end()) continue;
    // The children of an entry taken are all listed, so the list may end
    // a little above the bound.
    for (uint32_t c : it->second)
      if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

std::optional<std::string> detect_terminal_agent(uint32_t root, std::string_view table) {
  auto rows = read_rows(table);
  std::string pairs;
  for (const auto& r : rows) pairs += std::to_string(r.pid) + ' ' + std::to_string(r.ppid) + '\n';
  auto order = parse_process_table(root, pairs);
  // Starts at 1 because entry 0 is the root, the shell itself.
  for (size_t i = 1; i < order.size(); ++i) {
    for (const auto& r : rows) {
      if (r.pid != order[i]) continue;
      // In the state column of `ps`, "+" marks the foreground process group, so an agent suspended
      // or running in the background is not reported. When this process does not fit, the search
      // goes on with the next descendant.
      if (r.stat.find('+') != std::string_view::npos)
        if (auto id = agent_from_command_line(r.args)) return id;
      break;  // only the first row with this id counts
    }
  }
  return std::nullopt;
}

std::shared_ptr<const std::string> local_process_table(const SteadyNow& clock) {
  static std::mutex mu;
  static std::optional<SharedSnapshot> last;
  // Held while `ps` runs, so callers that arrive together wait for one listing. The shared pointer
  // keeps a caller's text alive after a newer snapshot replaces it.
  std::lock_guard lk(mu);
  auto now = read_clock(clock);
  // A snapshot taken on another clock ahead of this one is not reused.
  if (last && now >= last->at && now - last->at < std::chrono::seconds(1)) return last->text;
  std::string text;
  auto r = process::run_with_timeout(process::Command::argv("ps", {std::begin(kPsArgs), std::end(kPsArgs)}),
                                     std::chrono::seconds(5));
  // A listing that fails or times out leaves the text empty, and that is cached like any other, so
  // a broken `ps` is not started again on every call.
  if (r && r->status.success()) text = text::utf8_lossy(r->out);
  last = SharedSnapshot{std::make_shared<const std::string>(std::move(text)), now};
  return last->text;
}

std::optional<std::string> local_terminal_agent(uint32_t root, const SteadyNow& now) {
  // The pointer lives until the call returns, which covers the views into its text; the answer is
  // a string of its own.
  return detect_terminal_agent(root, *local_process_table(now));
}

namespace {

// The host's process list as text (bytes that are not UTF-8 replaced); empty
// when the listing did not succeed.
std::string host_process_list(const std::string& alias) {
  auto r = run_host_clean_bash(alias, "ps -A -o pid=,ppid=,stat=,args=\n", std::chrono::seconds(5));
  return r && r->success ? text::utf8_lossy(r->out) : std::string();
}

}  // namespace

std::string host_process_table(const std::string& alias) {
  // One entry per host with its own lock: callers for one host wait for a
  // single listing, other hosts are not held up.
  struct Entry {
    std::mutex mu;
    std::optional<Snapshot> last;
  };
  static std::mutex map_mu;
  static std::map<std::string, std::shared_ptr<Entry>> entries;
  std::shared_ptr<Entry> entry;
  {
    // The map's lock covers only finding the entry and is released before the slow listing. The
    // shared pointer keeps the entry usable after that.
    std::lock_guard lk(map_mu);
    auto& slot = entries[alias];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::lock_guard lk(entry->mu);
  const auto now = std::chrono::steady_clock::now();
  if (entry->last && now - entry->last->at < std::chrono::seconds(3)) return entry->last->text;
  // The time was read before the listing began, so the time spent on it counts towards the
  // snapshot's age. An empty text after a failure is kept for the same three seconds.
  entry->last = Snapshot{host_process_list(alias), now};
  return entry->last->text;
}

}  // namespace ondrel

/*
 * Finds out which tool names in permission rules a given Claude Code program does not know, by
 * running it with those names denied and reading its debug log. Answers are kept in a JSON store
 * under the program file's path, size and change time, so a replaced program is asked again.
 * unknown_tools waits for a missing answer, while unknown_tools_for_start leaves the asking to a
 * thread and answers from the store on a later call. A name without an answer is not reported as
 * unknown, so known_rules keeps its rule. One mutex guards both the rewriting of the store and the
 * set of programs being asked.
 */
#include "features/claude_tools/claude_tools.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/login_env.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::claude_tools {

namespace {

namespace fs = std::filesystem;

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. This keeps commas out of the
// joined list in ask_program; a name such as "mcp__*" is refused and therefore never asked about.
bool plain_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// A program file as the store names it: its path, size and change time.
struct ProgramFile {
  std::string path;
  int64_t size = 0;
  std::string changed;
  bool operator==(const ProgramFile&) const = default;
};

std::optional<ProgramFile> program_file(const std::string& program) {
  struct stat st{};
  if (program.empty() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The nanoseconds are not padded, so 5 s and 7 ns reads "5.7". That is enough because the text
  // is compared for equality and not read as a number.
  return ProgramFile{program, static_cast<int64_t>(st.st_size),
                     std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec)};
}

// What one program file was found to know: tool → unknown.
using Learned = std::map<std::string, bool>;

struct StoreEntry {
  ProgramFile file;
  Learned tools;
};

constexpr JsonStoreRules kStore{.max_bytes = 64 * 1024, .private_data = true};
// Programs kept in the store; the oldest entry goes first.
constexpr size_t kMaxPrograms = 16;

// One malformed entry refuses the whole store, rather than being skipped.
std::expected<std::vector<StoreEntry>, std::string> parse_store(const Json& v) {
  const std::string bad = "not a list of Claude Code programs and their tools";
  if (!v.is_object() || !v.contains("programs") || !v["programs"].is_array()) return std::unexpected(bad);
  std::vector<StoreEntry> out;
  for (const auto& p : v["programs"]) {
    // The null default makes a missing member fail its type check instead of throwing.
    if (!p.is_object() || !p.value("path", Json()).is_string() || !p.value("size", Json()).is_number_integer() ||
        !p.value("changed", Json()).is_string())
      return std::unexpected(bad);
    StoreEntry e{{p["path"].get<std::string>(), p["size"].get<int64_t>(), p["changed"].get<std::string>()}, {}};
    for (const auto* list : {"known", "unknown"}) {
      // A missing list counts as empty. As "unknown" is read second, a tool named in both lists
      // ends up unknown.
      const Json names = p.value(list, Json::array());
      if (!names.is_array()) return std::unexpected(bad);
      for (const auto& n : names) {
        if (!n.is_string()) return std::unexpected(bad);
        e.tools[n.get<std::string>()] = std::string_view(list) == "unknown";
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string store_text(const std::vector<StoreEntry>& entries) {
  Json programs = Json::array();
  for (const auto& e : entries) {
    Json known = Json::array(), unknown = Json::array();
    for (const auto& [tool, not_known] : e.tools) (not_known ? unknown : known).push_back(tool);
    programs.push_back(Json{{"path", e.file.path},
                            {"size", e.file.size},
                            {"changed", e.file.changed},
                            {"known", std::move(known)},
                            {"unknown", std::move(unknown)}});
  }
  return json::dump(Json{{"programs", std::move(programs)}}, 1) + "\n";
}

// The store's entries; none when it is missing, damaged (set aside) or
// cannot be read.
std::vector<StoreEntry> read_store(const fs::path& store) {
  if (store.empty()) return {};
  return load_json_store(store, kStore, [](const StoredJson& s) { return parse_store(s.value); })
      .value_or(std::vector<StoreEntry>{});
}

// All three parts of the file must match, so a program updated in place starts with nothing
// learned.
Learned learned_for(const fs::path& store, const ProgramFile& file) {
  for (auto& e : read_store(store))
    if (e.file == file) return std::move(e.tools);
  return {};
}

// Writes of the store, and the program files being asked on their own threads.
std::mutex store_lock;
// Holds the keys built in unknown_tools_for_start, and is read and changed under store_lock.
std::set<std::string> asking;

void keep_learned(const fs::path& store, const ProgramFile& file, const Learned& found) {
  if (store.empty()) return;
  // Held from the read to the write, so two threads that learn at the same time do not overwrite
  // each other's answers.
  std::lock_guard lock(store_lock);
  auto entries = read_store(store);
  Learned tools;
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->file.path == file.path) {
      // Earlier answers carry over only for the same size and change time. The old entry for this
      // path goes either way, which leaves one entry per path.
      if (it->file == file) tools = std::move(it->tools);
      entries.erase(it);
      break;
    }
  for (const auto& [tool, unknown] : found) tools[tool] = unknown;
  // Appending puts the program learned about last at the end, so trimming from the front drops the
  // one whose answers were updated longest ago.
  entries.push_back({file, std::move(tools)});
  while (entries.size() > kMaxPrograms) entries.erase(entries.begin());
  if (auto w = write_json_store(store, store_text(entries), kStore); !w)
    std::fprintf(stderr, "%s: %s\n", store.c_str(), w.error().message.c_str());
}

// The plain tool names of `tools` that `learned` lacks, each once.
std::vector<std::string> not_learned(const Learned& learned, const std::vector<std::string>& tools) {
  std::vector<std::string> ask;
  for (const auto& t : tools) {
    // Rules are reduced to their tool first, so "Bash(ls)" and "Bash(git *)" lead to one question
    // about "Bash".
    const std::string name(rule_tool(t));
    if (plain_tool_name(name) && !learned.contains(name) && std::ranges::find(ask, name) == ask.end())
      ask.push_back(name);
  }
  return ask;
}

std::set<std::string> unknown_among(const Learned& learned, const std::vector<std::string>& tools) {
  std::set<std::string> out;
  // A tool that was never learned is left out, just like a known one.
  for (const auto& t : tools)
    if (auto it = learned.find(std::string(rule_tool(t))); it != learned.end() && it->second) out.insert(it->first);
  return out;
}

// One run of the program that only reads its arguments and settles its
// permission rules: no conversation on standard input, so it asks no model;
// no setting sources, so no hooks of the person's run. None when the run
// failed, so nothing is taken for known.
std::optional<std::set<std::string>> ask_program(const std::string& program, const std::vector<std::string>& tools) {
  std::error_code no_temp;
  const fs::path temp = fs::temp_directory_path(no_temp);
  if (no_temp) return std::nullopt;
  std::string folder = (temp / "ondrel-claude-tools-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so folder holds the real path from here on and
  // the log path must be built after it.
  if (!::mkdtemp(folder.data())) return std::nullopt;
  const std::string log = folder + "/debug.log";
  std::string joined;
  // Edit and Bash become "Edit,Bash". Each is passed as a denied tool, and the program logs a deny
  // rule that matches nothing.
  for (const auto& t : tools) joined += (joined.empty() ? "" : ",") + t;
  auto cmd = process::Command::argv(program, {"-p", "--debug-file", log, "--disallowedTools", joined, "--input-format",
                                              "stream-json", "--output-format", "stream-json", "--verbose",
                                              "--strict-mcp-config", "--setting-sources", ""});
  if (auto login = login_shell_env())
    if (auto path = login->find("PATH"); path != login->end()) cmd.env("PATH", path->second);
  cmd.env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1").in(folder);
  auto run = process::run_with_timeout(cmd, std::chrono::seconds(15));
  std::optional<std::set<std::string>> unknown;
  // The log counts only after a successful exit: an aborted run could lack lines, and a tool
  // without a line is taken for known.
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

// Without a parenthesis find gives npos, and min turns that into the full length: "Bash(git *)"
// gives "Bash", and " Edit " gives "Edit".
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
    // The text right after the closing quote decides: deny rule "MultiEdit" matches no … yields
    // MultiEdit, while a line that goes on differently is passed over.
    if (close == std::string_view::npos || !rest.substr(close + 1).starts_with(" matches no")) continue;
    const std::string_view tool = rule_tool(rest.substr(0, close));
    if (!tool.empty()) out.emplace(tool);
  }
  return out;
}

// Keeps the order and the full text of the rules that stay. With "Bash" unknown, "Bash(git *)" is
// dropped too.
std::vector<std::string> known_rules(const std::vector<std::string>& rules, const std::set<std::string>& unknown) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    if (!unknown.contains(std::string(rule_tool(r)))) out.push_back(r);
  return out;
}

namespace {

// Asks the program about `ask` and keeps the answer; nothing when the
// program could not be asked.
Learned learn(const fs::path& store, const std::string& program, const ProgramFile& file,
              const std::vector<std::string>& ask) {
  const auto found = ask_program(program, ask);
  // Nothing is stored after a failed run, so a later call asks again.
  if (!found) return {};
  Learned out;
  // Every name asked about gets an answer: those found in the log become true, the rest false,
  // which stops them from being asked again for this file.
  for (const auto& t : ask) out[t] = found->contains(t);
  keep_learned(store, file, out);
  return out;
}

}  // namespace

std::set<std::string> unknown_tools(const fs::path& store, const std::string& program,
                                    const std::vector<std::string>& tools) {
  const auto file = program_file(program);
  if (!file) return {};
  Learned learned = learned_for(store, *file);
  // This can hold the caller up for as long as the program runs. If it fails, learn returns
  // nothing and the new names count as known, while earlier answers still apply.
  if (auto ask = not_learned(learned, tools); !ask.empty()) learned.merge(learn(store, program, *file, ask));
  return unknown_among(learned, tools);
}

std::set<std::string> unknown_tools_for_start(const fs::path& store, const std::string& program,
                                              const std::vector<std::string>& tools) {
  const auto file = program_file(program);
  if (!file) return {};
  const Learned learned = learned_for(store, *file);
  auto ask = not_learned(learned, tools);
  // The store is used only when it covers all the names. If MultiEdit is stored as unknown but
  // Glob is new, this call returns nothing, and a call after the thread has finished can return
  // MultiEdit.
  if (ask.empty()) return unknown_among(learned, tools);
  // A path cannot contain a NUL byte, so the three parts cannot run into each other.
  const std::string key = file->path + '\0' + std::to_string(file->size) + '\0' + file->changed;
  {
    std::lock_guard lock(store_lock);
    // A file already being asked about is not asked twice at once, even for other tools; those
    // wait for a later call.
    if (!asking.insert(key).second) return {};
  }
  auto started = start_named_thread("claude-tools", [store, program, file = *file, ask = std::move(ask), key] {
    (void)learn(store, program, file, ask);
    // Locked only after learn has returned, as keep_learned takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(store_lock);
    asking.erase(key);
  });
  if (!started) {
    // No thread will remove the key, so it is removed here; left in place, it would block asking
    // about this file until the application restarts.
    std::lock_guard lock(store_lock);
    asking.erase(key);
  }
  return {};
}

}  // namespace ondrel::claude_tools

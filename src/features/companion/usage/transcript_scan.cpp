/*
 * Reads agent transcripts, one JSON record per line, and keeps running counts of tool calls,
 * repeated whole-file reads and commands that keep failing. scan_transcript_tools reads on from
 * the stored offset and hands complete lines to take_line, which sends calls to take_tool_use and
 * results to take_tool_result; a call waits in the pending map until its result arrives. The state
 * of each path lives in g_scans behind one mutex, and callers get a copy. count_rereads turns that
 * state into the list of waste.
 */
#include "features/companion/usage/transcript_scan.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

std::mutex g_scan_mu;
// Keyed by the path as given; an entry holds its counts together with the offset they reach, so
// the two must be stored together or lines would be counted twice or missed.
std::map<std::string, TranscriptToolScan> g_scans;

const char* const kReadTools[] = {"ctx_read",   "ctx_pack",    "ctx_fill",    "ctx_delta",
                                  "ctx_expand", "ctx_compose", "ctx_outline", "ctx_preload"};
const char* const kSearchTools[] = {"ctx_glob",      "ctx_tree",         "ctx_graph",
                                    "ctx_search",    "ctx_impact",       "ctx_explore",
                                    "ctx_callgraph", "ctx_architecture", "ctx_semantic_search"};
const char* const kShellTools[] = {"shell", "ctx_shell", "ctx_execute"};
const char* const kEditTools[] = {"ctx_edit", "ctx_patch", "ctx_write"};

template <size_t N>
bool one_of(const std::string& s, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return s == x; });
}

std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An explicit null means the same as a missing field, so a read with "limit": null still counts as
// whole.
bool absent_or_null(const Json& o, const char* key) {
  if (!o.is_object()) return true;
  auto it = o.find(key);
  return it == o.end() || it->is_null();
}

void bump(RepeatMark& m, const std::string& ts) {
  if (m.count < UINT32_MAX) ++m.count;
  m.ts = ts;
}

// Returns the counter itself so the caller can raise it. ctx_knowledge is judged by exclusion: an
// action outside the listed writing ones, an empty one included, counts as a recall.
uint32_t& class_counter(ToolCallCounts& c, const std::string& tool, const std::string& action) {
  if (one_of(tool, kReadTools)) return c.reads;
  if (one_of(tool, kSearchTools)) return c.searches;
  if (one_of(tool, kShellTools)) return c.shell;
  if (one_of(tool, kEditTools)) return c.edits;
  if (tool == "ctx_agent" && (action == "receive_knowledge" || action == "recall_diary")) return c.recalls;
  if (tool == "ctx_session" && (action == "restore" || action == "handoff" || action == "status" || action == "load"))
    return c.recalls;
  if (tool == "ctx_knowledge" && action != "add" && action != "save" && action != "store" && action != "update" &&
      action != "forget" && action != "delete" && action != "remember")
    return c.recalls;
  return c.other;
}

// One file should have one key however it was named: with the folder "/w/", "./src/a.cpp" becomes
// "/w/src/a.cpp", the same as the absolute form.
std::string file_key(const std::string& path, const std::string& cwd) {
  if (path.starts_with("/")) return path;
  if (path.starts_with("~/")) return text::env_text("HOME").value_or("") + "/" + path.substr(2);
  std::string base = cwd;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string rest = path;
  while (rest.starts_with("./")) rest.erase(0, 2);
  return base + "/" + rest;
}

std::string first_line_command(const std::string& command) {
  std::string line = command.substr(0, command.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  std::string t(text::trim(line));
  return text::first_chars(t, 200);
}

// One non-zero marker is enough: "[exit:0] [exit:2]" is a failure. A marker without digits or
// without its closing bracket is passed over.
bool exit_marker_failed(const std::string& text) {
  for (size_t at = text.find("[exit:"); at != std::string::npos; at = text.find("[exit:", at + 1)) {
    size_t i = at + 6, start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start || i >= text.size() || text[i] != ']') continue;
    if (text.substr(start, i - start) != "0") return true;
  }
  return false;
}

void take_tool_use(TranscriptToolScan& s, const Json& el, const std::string& ts, const std::string& cwd) {
  if (s.counts.all_calls < UINT32_MAX) ++s.counts.all_calls;
  const std::string name = str(el, "name");
  const Json input = el.contains("input") ? el["input"] : Json();
  const std::string id = str(el, "id");
  const bool product = name.starts_with("mcp__ondrel__");
  auto sep = name.rfind("__");
  const std::string short_name = sep == std::string::npos ? name : name.substr(sep + 2);
  if (product) {
    std::string tool = short_name;
    Json args = input;
    // ctx_call carries another tool's name and arguments, so the call is counted under the inner
    // tool.
    if (short_name == "ctx_call") {
      tool = str(input, "name");
      args = input.is_object() && input.contains("arguments") ? input["arguments"] : Json();
    }
    uint32_t& counter = class_counter(s.counts, tool, str(args, "action"));
    if (counter < UINT32_MAX) ++counter;
  }

  bool whole_read = false;
  if (short_name == "Read" || (product && short_name == "ctx_read")) {
    bool mode_ok = true;
    if (input.is_object() && input.contains("mode") && input["mode"].is_string()) {
      std::string m = input["mode"];
      mode_ok = m.empty() || m == "raw" || m == "auto" || m == "full" || m == "anchored";
    }
    // A read of part of a file is no repeat of the whole, so one with a start or a limit neither
    // raises nor clears the count.
    whole_read = mode_ok && absent_or_null(input, "offset") && absent_or_null(input, "start_line") &&
                 absent_or_null(input, "limit");
  }
  const bool edit = short_name == "Edit" || short_name == "Write" || short_name == "MultiEdit" ||
                    short_name == "NotebookEdit" ||
                    (product && (short_name == "ctx_edit" || short_name == "ctx_patch" || short_name == "ctx_write"));
  if ((whole_read || edit) && input.is_object()) {
    std::vector<std::string> paths;
    for (const char* k : {"file_path", "path", "notebook_path"})
      if (input.contains(k) && input[k].is_string()) paths.push_back(input[k]);
    if (input.contains("ops") && input["ops"].is_array())
      for (const auto& op : input["ops"])
        if (op.is_object() && op.contains("path") && op["path"].is_string()) paths.push_back(op["path"]);
    if (whole_read && input.contains("paths") && input["paths"].is_array())
      for (const auto& p : input["paths"])
        if (p.is_string()) paths.push_back(p);
    for (const auto& p : paths) {
      // An edit forgets the earlier reads, since reading a changed file again is no waste: read,
      // read, edit, read leaves a count of 1.
      std::string key = file_key(p, cwd);
      if (whole_read) bump(s.reads[key], ts);
      else s.reads.erase(key);
    }
  }

  std::optional<std::string> command;
  if ((short_name == "Bash" || (product && (short_name == "shell" || short_name == "ctx_shell"))) &&
      input.is_object() && input.contains("command") && input["command"].is_string()) {
    std::string c = first_line_command(input["command"]);
    if (!c.empty()) command = std::move(c);
  }
  if (!id.empty()) s.pending[id] = PendingToolCall{product, std::move(command)};
}

void take_tool_result(TranscriptToolScan& s, const Json& el, const std::string& ts) {
  if (!el.contains("tool_use_id") || !el["tool_use_id"].is_string()) return;
  auto it = s.pending.find(el["tool_use_id"].get<std::string>());
  if (it == s.pending.end()) return;
  // Moved out before the erase, which ends the life of the entry. Taking it out also means a
  // second result with the same id does nothing.
  PendingToolCall call = std::move(it->second);
  s.pending.erase(it);
  if (!call.product_tool && !call.command) return;
  std::string text;
  if (el.contains("content") && el["content"].is_string()) {
    text = el["content"];
  } else if (el.contains("content") && el["content"].is_array()) {
    bool first = true;
    for (const auto& part : el["content"])
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        text += (first ? "" : "\n") + part["text"].get<std::string>();
        first = false;
      }
  }
  if (call.product_tool &&
      (text.find("[Firewalled ") != std::string::npos || text.find("ctx_expand id=") != std::string::npos ||
       text.find("ctx_expand(id=") != std::string::npos))
    if (s.counts.kept_out < UINT32_MAX) ++s.counts.kept_out;
  if (call.command) {
    // A success clears the command, so the count is of failures in a row; the marker is looked at
    // too because a result may lack is_error while its text reports a failing status.
    bool failed = el.value("is_error", Json()) == Json(true) || exit_marker_failed(text);
    if (failed) bump(s.failing[*call.command], ts);
    else s.failing.erase(*call.command);
  }
}

void take_line(TranscriptToolScan& s, const std::string& line, const std::string& cwd) {
  // A cheap text search spares parsing the lines that cannot matter; a line that merely mentions
  // the words is sorted out by the type tests below.
  if (line.find("\"tool_use\"") == std::string::npos && line.find("\"tool_result\"") == std::string::npos) return;
  auto v = json::parse(line);
  if (!v || !v->is_object()) return;
  if (v->value("isSidechain", Json()) == Json(true)) return;
  const std::string ts = str(*v, "timestamp");
  if (!v->contains("message") || !(*v)["message"].is_object()) return;
  const Json& msg = (*v)["message"];
  if (!msg.contains("content") || !msg["content"].is_array()) return;
  for (const auto& el : msg["content"]) {
    const std::string type = str(el, "type");
    if (type == "tool_use") take_tool_use(s, el, ts, cwd);
    else if (type == "tool_result") take_tool_result(s, el, ts);
  }
  // Calls whose results never come would pile up; past 400 all are dropped, and a result for a
  // dropped call is then ignored.
  if (s.pending.size() > 400) s.pending.clear();
}

}  // namespace

Json WasteItem::to_json() const { return write_record(*this); }

std::optional<TranscriptToolScan> scan_transcript_tools(const std::string& path, const std::string& cwd) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Measured under the lock: a size taken before another scan of the file
  // stored a later offset would read as a file cut short.
  std::lock_guard lk(g_scan_mu);
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  if (end < 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(end);
  TranscriptToolScan s;
  // A stored offset past the end means the file was cut short, so the scan starts over with fresh
  // counts; an equal one means nothing new.
  if (auto it = g_scans.find(path); it != g_scans.end() && it->second.offset <= size) {
    if (it->second.offset == size) return it->second;
    s = it->second;
  }
  // An empty file gives the fresh state and leaves what is stored: a file
  // emptied and written again past the stored end reads on from there.
  if (size == 0) return s;
  in.clear();
  in.seekg(static_cast<std::streamoff>(s.offset));
  if (!in) return std::nullopt;
  std::string bytes(size - s.offset, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<uint64_t>(in.gcount()) != bytes.size()) return std::nullopt;
  // Only text up to the last line break is used, as the final line may still be being written.
  // From offset 1000, 500 new bytes with the last break at index 449 move the offset to 1450.
  auto last = bytes.rfind('\n');
  if (last == std::string::npos) return g_scans[path] = s;
  bytes.resize(last + 1);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    std::string raw = bytes.substr(start, lf - start);
    if (raw.ends_with('\r')) raw.pop_back();
    start = lf + 1;
    // A line too long is skipped without a trace, judged once decoded (an
    // invalid byte becomes three); decoding never makes a line shorter.
    if (raw.size() > kTranscriptLineLimit) continue;
    std::string line = process::utf8_lossy(raw);
    if (line.size() <= kTranscriptLineLimit) take_line(s, line, cwd);
  }
  // Skipped lines are part of the advance, and a read that failed above returned before this, so
  // it leaves the stored state as it was.
  s.offset += bytes.size();
  g_scans[path] = s;
  return s;
}

void sort_waste(std::vector<WasteItem>& items, bool by_count) {
  std::stable_sort(items.begin(), items.end(), [by_count](const WasteItem& a, const WasteItem& b) {
    // Times are compared as text, newest first. Equal ones keep their order unless by_count puts
    // the higher count first.
    if (a.ts != b.ts) return a.ts > b.ts;
    return by_count && a.count > b.count;
  });
}

TranscriptUsage count_rereads(const std::string& path, const std::string& cwd) {
  TranscriptUsage u;
  auto s = scan_transcript_tools(path, cwd);
  if (!s) return u;
  u.found = true;
  u.counts = s->counts;
  // The fourth whole read without an edit between is the first one listed, and below it the third
  // failure in a row.
  for (const auto& [key, m] : s->reads)
    if (m.count > 3) u.waste.push_back({"reread", key, m.count, m.ts});
  for (const auto& [cmd, m] : s->failing)
    if (m.count > 2) u.waste.push_back({"failing", cmd, m.count, m.ts});
  sort_waste(u.waste, false);
  return u;
}

// The next scan of any path starts at its first byte again.
void reset_transcript_scans_for_tests() {
  std::lock_guard lk(g_scan_mu);
  g_scans.clear();
}

}  // namespace ondrel

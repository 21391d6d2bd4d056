// Stand-in editor tools: `call ctx_read|ctx_tree|ctx_shell` on the command
// line and on the daemon's tool route. They read the real project folder;
// the scenario's "code_tools" object plays what the tool withholds or
// refuses:
//   "refuse": {"<relative path>": "<message>"}  the read fails with it
//   "withhold": ["<relative path>", …]          the first line is withheld
//   "unlisted": true                            ctx_tree answers a cache note
//   "gateway": "<reason>"                       ctx_shell adds a gateway line
//   "stale": true                               answers start with a stale banner
//   "cli_down": true                            the command line cannot answer
//   "service_error": "<message>"                the tool route answers 500
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "standin.hpp"

namespace standin_code {

namespace fs = std::filesystem;
using standin::Json;

// Runs three tool calls against a real folder for two callers: code_verbs serves the command line,
// code_route the service. Both reduce their input to a tool name, an arguments object and a root,
// log the call, check their own outage knob and hand over to answer_tool. It returns text with an
// error flag, which code_verbs turns into a stream and an exit status and code_route into a JSON
// body. A call meant for another handler gets nullopt before anything is logged.
bool is_code_tool(const std::string& name) { return name == "ctx_read" || name == "ctx_tree" || name == "ctx_shell"; }

struct ToolAnswer {
  std::string text;
  bool error = false;
};

// Both sides are made canonical first, so links and dot segments are gone before they are
// compared, and a path that does not exist still gets a result. With root /p, "src/../a.txt" and
// "/p/a.txt" both give "a.txt", and /p itself gives ".". The scenario's refuse and withhold
// entries have to use this form.
std::string relative_to(const std::string& root, const std::string& path) {
  std::error_code ec;
  fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(root) / path;
  return fs::weakly_canonical(p, ec).lexically_relative(fs::weakly_canonical(root, ec)).generic_string();
}

// Status is 127 when the pipe cannot be opened; otherwise it comes from the finished shell, whose
// error output is merged into the returned text.
std::string run_shell(const std::string& command, const std::string& cwd, int& status) {
  std::string line = "cd '" + cwd + "' && " + command + " 2>&1";
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) {
    status = 127;
    return "cannot run";
  }
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  // pclose gives a wait status, not an exit code, so it is unpacked here. A shell ended by a
  // signal counts as 128.
  status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return out;
}

// "lines:a-b,c-d": those lines of the text as "  N| line".
std::string numbered_lines(const std::string& text, const std::string& mode) {
  // A final line feed closes the last line and does not open an empty one: "a\nb\n" gives two
  // lines.
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    start = lf == std::string::npos ? text.size() : lf + 1;
  }
  std::string out;
  // The scan starts at 6, just behind "lines:". In "lines:2-3,7" the first range is "2-3"; the
  // second has no dash, so it runs from 7 to 7.
  for (size_t at = 6; at < mode.size();) {
    size_t comma = mode.find(',', at);
    std::string range = mode.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t dash = range.find('-');
    size_t from = std::stoul(range.substr(0, dash)),
           to = dash == std::string::npos ? from : std::stoul(range.substr(dash + 1));
    for (size_t n = std::max<size_t>(from, 1); n <= to && n <= lines.size(); ++n)
      out += "  " + std::to_string(n) + "| " + lines[n - 1] + "\n";
    at = comma == std::string::npos ? mode.size() : comma + 1;
  }
  return out;
}

ToolAnswer answer_tool(const std::string& tool, const Json& args, const std::string& root, const Json& s) {
  // Anything but an object counts as no knobs, which leaves the plain answer from the folder.
  Json knobs = s.contains("code_tools") && s["code_tools"].is_object() ? s["code_tools"] : Json::object();
  std::string banner = standin::sc<bool>(knobs, "stale", false) ? "[CONTEXT STALE] files changed\n\n" : "";
  if (tool == "ctx_read") {
    std::string rel = relative_to(root, args.value("path", ""));
    // The refusal is looked up before the file is opened, so it also works for a path that does
    // not exist.
    if (knobs.contains("refuse") && knobs["refuse"].contains(rel))
      return {"error: -32000: " + knobs["refuse"][rel].get<std::string>(), true};
    std::ifstream in(fs::path(root) / rel, std::ios::binary);
    if (rel.starts_with("..") || !in) return {"error: no such file: " + rel, true};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::string mode = args.value("mode", ""); mode.starts_with("lines:"))
      return {numbered_lines(text, mode), false};
    if (standin::listed(knobs, "withhold", rel)) {
      // The kept tail begins with the line feed itself, so later lines keep their numbers: "a\nb"
      // becomes "[withheld by Ondrel]\nb". A text without a line feed is replaced whole.
      auto lf = text.find('\n');
      text = "[withheld by Ondrel]" + (lf == std::string::npos ? std::string() : text.substr(lf));
    }
    return {banner + text, false};
  }
  if (tool == "ctx_tree") {
    if (standin::sc<bool>(knobs, "unlisted", false)) return {"[cross-agent cache] see the earlier listing\n", false};
    fs::path dir = args.value("path", root);
    std::error_code ec;
    std::vector<std::pair<std::string, bool>> entries;
    // With an error code the iterator yields an empty range instead of throwing, so the check
    // after the loop is what tells an unreadable folder from an empty one.
    for (const auto& e : fs::directory_iterator(dir, ec))
      entries.push_back({e.path().filename().string(), e.is_directory()});
    if (ec) return {"error: no such folder: " + dir.string(), true};
    // Folders come before files, and names are in order within both groups. Directory order is
    // unspecified, so without this the listing could vary.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second : a.first < b.first; });
    std::string text = banner + "--- " + relative_to(root, dir.string()) + " ---\n";
    for (const auto& [name, is_dir] : entries) {
      if (!is_dir) {
        text += name + "\n";
        continue;
      }
      size_t n = 0;
      // Counts direct children. A subfolder that cannot be opened skips the loop and is shown with
      // 0.
      for (auto it = fs::directory_iterator(dir / name, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
      text += name + "/ (" + std::to_string(n) + ")\n";
    }
    return {text, false};
  }
  // Both callers have checked the name with is_code_tool, so what remains here is ctx_shell.
  int status = 0;
  std::string cwd = args.value("cwd", root);
  std::string out = run_shell(args.value("command", "true"), cwd, status);
  if (auto g = knobs.find("gateway"); g != knobs.end() && g->is_string())
    out = "[ondrel gateway: " + g->get<std::string>() + "]\n" + out;
  // A failing command is still an answered tool call: status 3 adds "[exit:3]" to the text, and
  // the error flag stays false.
  if (status != 0) out += "\n[exit:" + std::to_string(status) + "]";
  return {banner + out, false};
}

std::optional<int> code_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[0] != "call" || !is_code_tool(args[1])) return std::nullopt;
  // The last argument turns off exceptions, so text that does not parse becomes a discarded value
  // and then an empty object.
  Json arguments = Json::parse(standin::arg_after(args, "--json"), nullptr, false);
  if (arguments.is_discarded()) arguments = Json::object();
  std::string root = standin::arg_after(args, "--project-root");
  // Logged before the outage check, so a call that gets no answer still leaves its trace.
  standin::log_line({{"code_tool", args[1]}, {"arguments", arguments}, {"project_root", root}, {"via", "cli"}});
  if (s.contains("code_tools") && standin::sc<bool>(s["code_tools"], "cli_down", false)) {
    std::fprintf(stderr, "error: the Ondrel service is not running\n");
    return 1;
  }
  ToolAnswer a = answer_tool(args[1], arguments, root, s);
  // The command line ends its answer with a line feed of its own.
  a.text += '\n';
  std::fwrite(a.text.data(), 1, a.text.size(), a.error ? stderr : stdout);
  return a.error ? 1 : 0;
}

std::optional<standin::RouteAnswer> code_route(const std::string& kind, const std::string&, const std::string&,
                                               const Json& body, const Json& s) {
  if (kind != "tools.call" || !body.is_object() || !is_code_tool(body.value("name", ""))) return std::nullopt;
  Json arguments = body.value("arguments", Json::object());
  std::string root = body.value("projectRoot", "");
  standin::log_line(
      {{"code_tool", body["name"]}, {"arguments", arguments}, {"project_root", root}, {"via", "service"}});
  // This plays a failure of the service itself. A failure of the tool comes back below as status
  // 200 with isError set.
  if (s.contains("code_tools") && s["code_tools"].is_object())
    if (auto e = s["code_tools"].find("service_error"); e != s["code_tools"].end() && e->is_string())
      return standin::RouteAnswer{500, Json{{"error", {{"code", "internal"}, {"message", *e}}}}.dump()};
  ToolAnswer a = answer_tool(body["name"], arguments, root, s);
  Json result = {{"content", Json::array({{{"type", "text"}, {"text", a.text}}})}, {"isError", a.error}};
  // File contents and command output need not be valid UTF-8, on which a plain dump throws. The
  // replace handler substitutes the bad bytes.
  return standin::RouteAnswer{
      200, Json{{"contract", "local-read/1"}, {"result", result}}.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

standin::StandinVerbs verbs(&code_verbs);
standin::StandinRoutes routes(&code_route);

}  // namespace standin_code

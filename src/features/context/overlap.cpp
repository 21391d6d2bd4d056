/*
 * Answers an agent's pre-edit hook by asking the page about the files the tool call would change.
 * overlap_check supplies the way to ask the page, and overlap_check_with does the rest:
 * overlap_question turns the hook's body into a question, using overlap_file_key for each file,
 * and overlap_hook_answer turns the page's reply into the hook's JSON. The calling thread waits
 * for the page in between. A request that yields no question skips the page and gets 204.
 */
#include "features/context/overlap.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/attach/loopback_http.hpp"
#include "features/queen/round_trip.hpp"

namespace ondrel::context {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEditTools[] = {"Edit",     "Write",     "MultiEdit", "NotebookEdit",
                                           "ctx_edit", "ctx_patch", "ctx_write"};
// A ".git" file is a line or two naming the git folder.
constexpr size_t kGitFileLimit = 64u << 10;

// Only the part after the last "__" is compared, so a prefixed name such as "mcp__files__ctx_edit"
// counts as "ctx_edit". The comparison is case-sensitive.
bool edits_files(std::string_view tool) {
  if (auto at = tool.rfind("__"); at != std::string_view::npos) tool = tool.substr(at + 2);
  return std::find(std::begin(kEditTools), std::end(kEditTools), tool) != std::end(kEditTools);
}

// Gives at most one path per object: the first key in this order that holds a non-empty string
// wins. Anything that is not an object gives none, so odd entries of "ops" are simply skipped.
std::optional<std::string> first_path(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : {"file_path", "path", "notebook_path"})
    if (auto it = input.find(key); it != input.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return std::nullopt;
}

// Joins as text, without looking at the disk: "/w/app/" and "./src/a.c" give "/w/app/src/a.c". A
// cwd of "/" is emptied first, so the result still has a single slash. Parts such as "../" stay as
// they are.
std::string absolute_path(std::string_view cwd, std::string path) {
  if (path.starts_with('/')) return path;
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return std::string(cwd) + "/" + std::string(rest);
}

// canonical fails for a path that does not exist; the unresolved text is then used so that a key
// can still be made.
std::string resolved_or(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p.string() : r.string();
}

// The value of the first "gitdir:" line of a ".git" file, or none.
std::optional<std::string> gitdir_line(const std::string& content) {
  size_t start = 0;
  while (start < content.size()) {
    size_t lf = content.find('\n', start);
    std::string_view line = std::string_view(content).substr(start,
                                                             lf == std::string::npos ? std::string::npos : lf - start);
    // Files written with CRLF line ends leave a carriage return after the cut at the line feed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 7 && line.starts_with("gitdir:")) return std::string(text::trim(line.substr(7)));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace

// Walks up from the file's folder to the nearest one with a usable ".git". The file itself is
// never opened, so a file about to be created gets a key too.
std::string overlap_file_key(const std::string& path, bool resolve) {
  if (!resolve) return path;
  fs::path folder = fs::path(path).parent_path();
  std::string common, root;
  while (true) {
    const fs::path dot_git = folder / ".git";
    std::error_code ec;
    auto st = fs::symlink_status(dot_git, ec);
    bool found = false;
    if (!ec && fs::is_directory(fs::status(dot_git, ec))) {
      common = resolved_or(dot_git);
      found = true;
    } else if (!ec && fs::exists(st)) {
      // Only a regular file of modest size is read, opened without blocking.
      auto content = read_file(dot_git, kGitFileLimit);
      // A ".git" file that cannot be read or names no folder ends the search with the plain path;
      // going further up could assign the file to an enclosing repository.
      if (!content) return path;
      auto value = gitdir_line(*content);
      if (!value) return path;
      fs::path dir = fs::path(*value).is_absolute() ? fs::path(*value) : folder / *value;
      fs::path real = fs::path(resolved_or(dir));
      // A linked worktree's git folder lies in "worktrees" under the common one. If /w/fix/.git
      // names /w/app/.git/worktrees/fix, two steps up give /w/app/.git, so /w/fix/src/a.c gets
      // "/w/app/.git::src/a.c", the same key as /w/app/src/a.c. Any other git folder, such as a
      // submodule's, is kept whole.
      common = real.parent_path().filename() == "worktrees" ? real.parent_path().parent_path().string() : real.string();
      found = true;
    }
    if (found) {
      root = folder.string();
      break;
    }
    if (!folder.has_relative_path() || folder == folder.parent_path()) return path;
    folder = folder.parent_path();
  }
  // A repository at "/" already ends with the slash; a second one would make a prefix that no
  // normal path starts with.
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  if (!path.starts_with(prefix)) return path;
  return common + "::" + path.substr(prefix.size());
}

std::optional<Json> overlap_question(std::string_view session_header, std::string_view body, bool resolve) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& req = *parsed;
  auto tool = req.find("tool_name");
  auto input = req.find("tool_input");
  if (tool == req.end() || !tool->is_string() || input == req.end()) return std::nullopt;
  const std::string tool_name = tool->get<std::string>();
  if (!edits_files(tool_name)) return std::nullopt;
  std::vector<std::string> paths;
  if (auto p = first_path(*input)) paths.push_back(*p);
  if (input->is_object())
    if (auto ops = input->find("ops"); ops != input->end() && ops->is_array())
      for (const auto& op : *ops)
        if (auto p = first_path(op)) paths.push_back(*p);
  std::string cwd;
  if (auto c = req.find("cwd"); c != req.end() && c->is_string()) cwd = c->get<std::string>();
  Json files = Json::array();
  std::vector<std::string> seen;
  for (auto& p : paths) {
    std::string abs = absolute_path(cwd, std::move(p));
    // Duplicates are found on the joined path, so "a.c" and "./a.c" under one cwd make one entry.
    // The first mention sets the place in the list.
    if (std::find(seen.begin(), seen.end(), abs) != seen.end()) continue;
    seen.push_back(abs);
    Json f = Json::object();
    f["file"] = overlap_file_key(abs, resolve);
    f["path"] = abs;
    files.push_back(std::move(f));
  }
  if (session_header.empty() || files.empty()) return std::nullopt;
  Json q = Json::object();
  q["ws_session"] = std::string(session_header);
  auto sid = req.find("session_id");
  q["agent_session_id"] = sid != req.end() ? *sid : Json(nullptr);
  q["tool"] = tool_name;
  q["files"] = std::move(files);
  return q;
}

std::optional<Json> overlap_hook_answer(const std::optional<Json>& result) {
  std::string decision, reason;
  if (!result) {
    decision = "ask";
    reason = kOverlapAskReason;
  } else {
    if (!result->is_object() || result->value("decision", Json()) != Json("deny")) return std::nullopt;
    decision = "deny";
    auto r = result->find("reason");
    reason = r != result->end() && r->is_string() ? r->get<std::string>() : "Another session is changing this file.";
  }
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = decision;
  inner["permissionDecisionReason"] = reason;
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

void overlap_check_with(std::unique_ptr<HttpExchange> exchange, bool host_route, const AskPage& ask) {
  // The question may wait minutes for the person: it does not hold a place
  // among the receiver's connections meanwhile.
  exchange->leave_server_count();
  std::string_view header = exchange->request.header("X-WS-Session").value_or("");
  std::string_view body = exchange->request.body;
  if (body.size() > kOverlapBodyLimit) body = body.substr(0, kOverlapBodyLimit);
  // Keys are looked up on this computer's disk, which says nothing about the paths of a session on
  // a host, so the host route sends paths unchanged.
  auto question = overlap_question(header, body, !host_route);
  std::optional<Json> hook;
  // Only a timeout is turned into "ask". Any other failure of the question leaves `hook` empty,
  // and the agent gets 204 just as when the page reports nothing to refuse.
  if (question) {
    auto reply = ask(std::move(*question));
    if (reply) hook = overlap_hook_answer(*reply);
    else if (reply.error().code == ErrorCode::timed_out) hook = overlap_hook_answer(std::nullopt);
  }
  if (hook) exchange->respond(200, "application/json", json::dump(*hook));
  else exchange->respond(204);
}

// The variable is read once, on the first call; changing it later has no effect in a running
// process.
std::chrono::seconds overlap_wait() {
  static const std::chrono::seconds wait = [] {
    auto raw = text::env_text("ONDREL_OVERLAP_WAIT_SECONDS");
    if (!raw) return kOverlapWait;
    std::string_view t = text::trim(*raw);
    long v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole trimmed text must be a number in range: "30" gives 30 seconds, while "30s", "0"
    // and "591" all fall back to the default.
    if (ec != std::errc() || p != t.data() + t.size() || v < 1 || v > kOverlapWait.count()) return kOverlapWait;
    return std::chrono::seconds(v);
  }();
  return wait;
}

void overlap_check(AppHandle& app, std::unique_ptr<HttpExchange> exchange, bool host_route) {
  // Capturing `app` by reference is enough, as the callback is used only while overlap_check_with
  // runs inside this call.
  overlap_check_with(std::move(exchange), host_route, [&app](Json question) {
    return ask_ui_and_wait(app, events::overlap_check, std::move(question), overlap_wait());
  });
}

}  // namespace ondrel::context

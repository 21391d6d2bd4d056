/*
 * Runs the saved-session and hand-off actions of one project folder: it checks the arguments,
 * calls the tool and reads its plain-text answers into reply records. Both bodies test the folder
 * and the action name first, then keep one skip flag for the whole invocation, which a call may
 * set and which later calls and the reply's "via" read. A session id to show or a package path is
 * used only after it was found in a list fetched in the same invocation. Import checks the file
 * system instead, and restore checks the characters of its id.
 */
#include "features/qv_session/qv_session.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/socket_http.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFolder = "No project folder for this session.";

// An empty line gives one empty column, so the result is never empty. The pieces are views into
// the line and last only as long as its text. "a | b" gives "a" and "b", while "a|b" stays whole.
std::vector<std::string_view> split_columns(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t at = line.find(" | ", i);
    if (at == std::string_view::npos) {
      out.push_back(line.substr(i));
      return out;
    }
    out.push_back(line.substr(i, at - i));
    i = at + 3;
  }
}

// The error_code form keeps a path that cannot be read from throwing; it counts as no folder.
bool is_folder(const std::string& cwd) {
  std::error_code ec;
  return !cwd.empty() && fs::is_directory(cwd, ec);
}

// Refuses a leading dot and any "/", so ".." does not pass. This is narrower than
// is_app_session_id, which also takes ":" and a dot in front.
bool is_saved_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Where the first white space (any Unicode white space) of the text starts.
size_t first_space(std::string_view s) {
  // next_code_point moves i past the character, so the loop needs no step of its own and "at"
  // keeps the character's first byte.
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (text::is_unicode_space(text::next_code_point(s, i))) return at;
  }
  return std::string_view::npos;
}

// "<number> <unit>" columns: the number before the unit, else none.
std::optional<uint64_t> count_before(std::string_view column, std::string_view unit) {
  // "12 calls" with the unit "calls" leaves "12 ", trimmed to "12", which reads as 12. "12 tokens"
  // does not end with "tok" and gives none.
  column = text::trim(column);
  if (!column.ends_with(unit)) return std::nullopt;
  return parse_unsigned_decimal(text::trim(column.substr(0, column.size() - unit.size())));
}

// Takes the flag as it stands after the calls, so "via" names the way that was used in the end,
// even when the service dropped out midway.
SessionReply session_reply(bool skip, std::string text_value) { return {via_of(skip), std::move(text_value)}; }
HandoffReply handoff_reply(bool skip, std::string text_value) { return {via_of(skip), std::move(text_value)}; }

}  // namespace

bool is_app_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// "abc v3 | 12 calls | 900 tok | fix it" becomes id "abc", version 3, calls 12, tokens 900 and
// task "fix it". Lines of another form give no row but stay in the text.
SavedSessionList parse_saved_session_list(std::string text_value) {
  SavedSessionList out;
  for (auto line : trimmed_lines(text_value)) {
    // The mark is five bytes long, so "... +12 more" leaves "12 more" and then the word "12". A
    // word that is no number sets the count to 0, and of several such lines the last one counts.
    if (line.starts_with("... +")) {
      std::string_view rest = text::trim(line.substr(5));
      if (rest.empty()) continue;
      std::string_view word = rest.substr(0, first_space(rest));
      out.more = parse_unsigned_decimal(word).value_or(0);
      continue;
    }
    auto cols = split_columns(line);
    // Id with version, calls and tokens are needed; the task column may be missing and is then
    // empty.
    if (cols.size() < 3) continue;
    std::string_view first = text::trim(cols[0]);
    size_t gap = first_space(first);
    if (gap == std::string_view::npos) continue;
    std::string_view id = first.substr(0, gap);
    std::string_view rest = text::trim(first.substr(gap));
    std::string_view version_word = rest.substr(0, first_space(rest));
    // Asking for a well-formed id followed by a "v" word keeps headings and other prose out of the
    // rows.
    if (version_word.empty() || !is_saved_session_id(id) || !version_word.starts_with('v')) continue;
    while (version_word.starts_with('v')) version_word.remove_prefix(1);
    // A remainder that does not parse leaves the version none, and the row is still kept.
    auto version = parse_unsigned_decimal(version_word);
    std::string task;
    // The split also cut the task at its own " | " marks, so the columns from the fourth on are
    // joined again: a task "a | b" comes back whole.
    for (size_t i = 3; i < cols.size(); ++i) {
      if (i > 3) task += " | ";
      task += cols[i];
    }
    out.rows.push_back(SavedRow{std::string(id), version, count_before(cols[1], "calls"), count_before(cols[2], "tok"),
                                std::string(text::trim(task))});
  }
  // Moved only now, because the lines and columns above are views into this text.
  out.text = std::move(text_value);
  return out;
}

// A refusal becomes the error before any parsing, so it cannot pass for an empty list. The flag
// goes through by reference, so the caller learns when the service was unavailable.
std::expected<SavedSessionList, std::string> list_saved_sessions(bool& skip, const std::string& folder) {
  Json args = {{"action", "list"}};
  auto listed = TRY(tool_text_or_refusal(call_ondrel_session_tool(skip, false, "ctx_session", args, folder)));
  return parse_saved_session_list(std::move(listed));
}

std::expected<SessionReply, std::string> qv_session_body(const std::string& cwd, const std::string& action,
                                                         const std::optional<std::string>& id,
                                                         const std::optional<std::string>& app) {
  if (!is_folder(cwd)) return std::unexpected(kNoFolder);
  // Every name but restore returns from its own branch below, so this test is what keeps an
  // unknown action from running as a restore.
  static const std::set<std::string> kActions = {"list", "show", "save", "status", "restore"};
  if (!kActions.contains(action)) return std::unexpected("unknown action " + action);
  bool skip = false;
  // A restore uses the command line in any case, so it does without the question to the service.
  if (action != "restore") skip = tool_calls_need_cli();

  if (action == "list") {
    auto list = TRY(list_saved_sessions(skip, cwd));
    SessionReply out = session_reply(skip, std::move(list.text));
    out.rows = std::move(list.rows);
    out.more = list.more;
    return out;
  }
  if (action == "show") {
    auto list = TRY(list_saved_sessions(skip, cwd));
    // A missing id becomes the empty string, which matches no row since a parsed id is never
    // empty. A session that the tool left out of its list is not found either.
    const std::string wanted = id.value_or("");
    bool found = false;
    for (const auto& row : list.rows) found = found || row.id == wanted;
    if (!found) return std::unexpected("That session is not in this project's list.");
    // The load has no service form: always the command line.
    bool cli_only = true;
    Json args = {{"action", "load"}, {"session_id", wanted}};
    auto loaded = TRY(tool_text_or_refusal(call_ondrel_session_tool(cli_only, false, "ctx_session", args, cwd)));
    std::string_view t = loaded;
    // Drops the 15 bytes of the notice and the white space after it; a text without the notice is
    // given back as it is.
    if (t.starts_with("Session loaded.")) t = text::trim_start(t.substr(15));
    return session_reply(true, std::string(t));
  }
  if (action == "save") {
    // Sent as a write: an answer that does not confirm it becomes an error, and only an
    // unavailable service leads on to the command line.
    auto saved = TRY(
        tool_text_or_refusal(call_ondrel_session_tool(skip, true, "ctx_session", {{"action", "save"}}, cwd)));
    return session_reply(skip, first_line_or_no_answer(saved));
  }
  if (action == "status") {
    auto status = TRY(call_ondrel_session_tool(skip, false, "ctx_session", {{"action", "status"}}, cwd));
    if (auto refusal = is_refused_answer(status)) return std::unexpected(*refusal);
    // The whole text is kept here, where save and restore answer with a single line.
    return session_reply(skip, status);
  }
  // restore: the command line only, with the application's id of the session.
  if (!app || !is_app_session_id(*app)) return std::unexpected("This session has no app session id.");
  // An assignment in front of a command sets the variable for that one run.
  // call_ondrel_session_tool builds its line itself and has no place for it, so restore runs its
  // own line.
  std::string line = "ONDREL_SESSION_ID=" + process::shell_quote(*app) + " " +
                     tool_call_line("ctx_session", {{"action", "restore"}}, cwd);
  // Read as a write, so a run that succeeds but prints nothing is reported as not confirmed.
  auto restored = TRY(tool_text_or_refusal(read_cli_tool_answer(true, run_ondrel_shell_line(line, cwd))));
  SessionReply out = session_reply(true, first_line_or_no_answer(restored));
  // Tested on the full text, not on the shortened line, and set to false as well, so the reply to
  // a restore always carries it.
  out.cleared = text::trim_start(restored).starts_with("Compaction cleared");
  return out;
}

// "2. /w/a.json" has its dot at 1, so "2" is the number and the path starts at 3. The number only
// proves that this is a list line and is not kept; a path that does not start with "/" is dropped.
std::vector<std::string> parse_handoff_list(std::string_view t) {
  std::vector<std::string> out;
  for (auto line : trimmed_lines(t)) {
    // The first ". " ends the number, so a path that holds the same two characters stays whole.
    size_t dot = line.find(". ");
    if (dot == std::string_view::npos) continue;
    auto n = parse_unsigned_decimal(line.substr(0, dot));
    if (!n || *n > UINT32_MAX) continue;
    if (dot + 2 >= line.size() || line[dot + 2] != '/') continue;
    out.emplace_back(text::trim(line.substr(dot + 2)));
  }
  return out;
}

std::expected<HandoffList, std::string> list_handoff_packages(bool& skip, const std::string& folder) {
  auto listed = TRY(
      tool_text_or_refusal(call_ondrel_session_tool(skip, false, "ctx_handoff", {{"action", "list"}}, folder)));
  HandoffList out;
  // The paths are copies, so the text can be moved afterwards.
  out.paths = parse_handoff_list(listed);
  out.text = std::move(listed);
  return out;
}

// Compares exact strings: another spelling of a listed path is not found. With "/a" and "/b"
// listed, asking for "/a" twice fails at the second insert.
bool all_listed_once(const std::vector<std::string>& listed, const std::vector<std::string>& wanted) {
  if (listed.empty() || wanted.empty()) return false;
  std::set<std::string> seen;
  for (const auto& w : wanted) {
    if (!seen.insert(w).second) return false;
    if (std::find(listed.begin(), listed.end(), w) == listed.end()) return false;
  }
  return true;
}

bool is_bundle_in_project(const std::string& folder, const std::string& path) {
  // A relative path would be resolved against the process's working directory instead of the
  // project folder.
  if (!path.starts_with('/')) return false;
  std::error_code ec;
  // Both sides have their links resolved before the comparison, so a link inside the project that
  // leads out of it fails. canonical also reports an error for a path that does not exist.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  fs::path file = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  // Compares whole path components, not characters: "/w/app2/x.json" is not inside "/w/app", since
  // "app2" differs from "app". The end test comes first because the file's path may be the shorter
  // one.
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == file.end() || *f != *r) return false;
  if (f == file.end()) return false;
  // Looks at the resolved file's extension, not at the link's name, and ".JSON" passes too.
  return text::iequals_ascii(file.extension().string(), ".json");
}

OrderedNames<std::string> parse_answer_fields(std::string_view t) {
  OrderedNames<std::string> fields;
  for (auto line : trimmed_lines(t)) {
    // Only the first colon divides, so "path: /a:b" gives the key "path" and the value "/a:b". A
    // value may be empty, a key may not.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    if (key.empty() || key.find(' ') != std::string::npos ||
        std::ranges::any_of(fields, [&](const auto& f) { return f.first == key; }))
      continue;
    fields.emplace_back(std::move(key), std::string(text::trim(line.substr(colon + 1))));
  }
  return fields;
}

std::expected<HandoffReply, std::string> qv_handoff_body(const std::string& cwd, const std::string& action,
                                                         const std::optional<std::string>& path_arg,
                                                         const std::optional<std::vector<std::string>>& paths_arg) {
  if (!is_folder(cwd)) return std::unexpected(kNoFolder);
  // The last branch below runs create for whatever is left over, so an unknown name must be
  // stopped here.
  static const std::set<std::string> kActions = {"list", "show", "pull", "merge", "create", "export", "import"};
  if (!kActions.contains(action)) return std::unexpected("unknown action " + action);
  const std::vector<std::string> paths = paths_arg.value_or(std::vector<std::string>{});
  // Settled before anything is asked of the service or the tool; 2 and 8 pass, 1 and 9 do not.
  if (action == "merge" && (paths.size() < 2 || paths.size() > 8))
    return std::unexpected("Pick two to eight packages to merge.");
  bool skip = tool_calls_need_cli();
  // A missing path becomes the empty string, which fails both later checks: listed paths and
  // bundles must start with "/".
  const std::string path = path_arg.value_or("");

  if (action == "list") {
    auto list = TRY(list_handoff_packages(skip, cwd));
    HandoffReply out = handoff_reply(skip, std::move(list.text));
    out.ledgers = std::move(list.paths);
    return out;
  }
  Json args;
  if (action == "show" || action == "pull" || action == "export" || action == "merge") {
    auto list = TRY(list_handoff_packages(skip, cwd));
    if (action == "merge") {
      if (!all_listed_once(list.paths, paths)) return std::unexpected("A package is not in Ondrel's list.");
      args = {{"action", "merge"}, {"ledgers", paths}};
    } else {
      // A list of one path reuses the merge test. The tool's argument names differ by action:
      // "ledgers" for merge, "ledger" for export and "path" for show, pull and import.
      if (!all_listed_once(list.paths, {path})) return std::unexpected("That package is not in Ondrel's list.");
      if (action == "export") args = {{"action", "export"}, {"ledger", path}, {"write", true}, {"format", "summary"}};
      else args = {{"action", action}, {"path", path}};
    }
  } else if (action == "import") {
    // A bundle is a file in the project and not one of the listed packages, so the file system is
    // asked instead of the tool.
    if (!is_bundle_in_project(cwd, path)) return std::unexpected("Pick a .json bundle inside this project.");
    args = {{"action", "import"}, {"path", path}};
  } else {
    args = {{"action", "create"}};
  }
  // list has returned already; of the rest only show may be repeated on the command line after any
  // failed exchange. pull counts as a write.
  const bool write = action != "show";
  auto done = TRY(tool_text_or_refusal(call_ondrel_session_tool(skip, write, "ctx_handoff", args, cwd)));
  // The text is copied because the field lines are still to be read from it.
  HandoffReply out = handoff_reply(skip, done);
  out.fields_of_text = parse_answer_fields(done);
  return out;
}

}  // namespace ondrel

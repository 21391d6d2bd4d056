/*
 * Carries tool calls to the companion tool and turns each way of answering into a text, a sentence
 * or "no answer". call_knowledge_tool tries the daemon first unless told to use the command line,
 * and changes over to the command line only where the daemon cannot have run the call. The text
 * functions at the end either cut a value to fit or refuse it whole.
 */
#include "features/intel/calls.hpp"

#include <filesystem>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/qv_session/tool_calls.hpp"

namespace ondrel::intel {

namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Standard output stands in when standard error is blank, so a failure told only there is still
// passed on.
std::string failure_of(const CliOutput& run) {
  return cli_failure_text(blank(run.stderr_bytes) ? run.stdout_bytes : run.stderr_bytes);
}

}  // namespace

TextOutcome read_tool_call_answer(const Json& result) {
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array())
    return TextOutcome::message("Ondrel answered without a result.");
  std::string t = tool_result_text(result);
  // Tested before the blank check, so an error result without text is still told as a failure.
  // Only a JSON true counts; a missing flag or the text "true" does not.
  if (result.value("isError", Json()) == Json(true)) return TextOutcome::message(cli_failure_text(t));
  if (blank(t)) return TextOutcome::message("Ondrel answered nothing.");
  return TextOutcome::answer(std::move(t));
}

// Having no document counts as needing the command line, as nothing then shows that the daemon
// takes a project root.
bool tool_calls_need_cli(const std::optional<Json>& capabilities) {
  return !capabilities || !capabilities_take_project_tool_calls(*capabilities);
}

TextOutcome call_tool_via_cli(const std::string& tool, const Json& arguments, const std::string& root) {
  auto run = run_ondrel_shell_line(tool_call_line(tool, arguments, root), root);
  if (!run) return TextOutcome::message(run.error());
  if (!run->success) return TextOutcome::message(failure_of(*run));
  if (blank(run->stdout_bytes)) return TextOutcome::message("Ondrel answered nothing.");
  return TextOutcome::answer(text::utf8_lossy(run->stdout_bytes));
}

KnowledgeToolOutcome call_knowledge_tool(bool use_cli, const Json& arguments, const std::string& root) {
  using K = KnowledgeToolOutcome::Kind;
  auto by_cli = [&] {
    auto o = call_tool_via_cli("ctx_knowledge", arguments, root);
    return KnowledgeToolOutcome{o.ok ? K::text : K::message, std::move(o.text)};
  };
  if (use_cli) return by_cli();
  auto exchange = service_tool_call("ctx_knowledge", arguments, root, true);
  if (!exchange) {
    // No daemon known: the command line carries the call. A broken
    // exchange may have reached the daemon, so it is not sent again.
    if (!exchange.error().text) return by_cli();
    return {K::no_answer, {}};
  }
  auto body = json::parse(text::trim(exchange->body));
  // A body that does not parse becomes null, which then fails the object tests below instead of
  // needing a branch of its own.
  const Json v = body ? *body : Json();
  const bool has_error = v.is_object() && v.contains("error");
  if (exchange->status == 200) {
    if (!v.is_object() || !v.contains("result") || v["result"].is_null()) return {K::no_answer, {}};
    auto o = read_tool_call_answer(v["result"]);
    return {o.ok ? K::text : K::message, std::move(o.text)};
  }
  // A bare 404 or 405 means the daemon has no such route, so the call did not run and can be sent
  // again by command line. With an "error" member the daemon did answer, and its words are shown
  // instead.
  if ((exchange->status == 404 || exchange->status == 405) && !has_error) return by_cli();
  if (has_error) {
    const Json& e = v["error"];
    // An error that is not a string is passed on as its JSON text.
    return {K::message, cli_failure_text(e.is_string() ? e.get<std::string>() : json::dump(e))};
  }
  return {K::no_answer, {}};
}

std::optional<Json> service_document() {
  auto handle = connect_service(false);
  if (!handle || !handle->capabilities.is_object()) return std::nullopt;
  return handle->capabilities;
}

// Dropped characters do not count towards `n`, but outer blanks do because trimming comes last:
// with n = 3, "a\x01bcd" gives "abc" and " abc" gives "ab".
std::string clip_clean_text(std::string_view s, size_t n) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < n;) {
    size_t from = i;
    // This call moves `i` past the character, so the bytes from `from` to `i` are copied whole and
    // a multi-byte character is never split.
    char32_t c = text::next_code_point(s, i);
    if (text::is_control(c) && c != U'\t' && c != U'\n') continue;
    out.append(s.substr(from, i - from));
    ++chars;
  }
  return std::string(text::trim(out));
}

// Refuses where clip_clean_text would cut: with n = 3, " abc " gives "abc" but "abcd" gives none.
// Outer blanks are trimmed first and do not count.
std::optional<std::string> one_line_text(std::string_view s, size_t n) {
  std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  size_t chars = 0;
  for (size_t i = 0; i < t.size();) {
    if (text::is_control(text::next_code_point(t, i))) return std::nullopt;
    if (++chars > n) return std::nullopt;
  }
  return std::string(t);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool is_folder(const std::string& path) {
  std::error_code ec;
  // A text holding a NUL names no folder (the system would read a shorter one).
  return !path.empty() && path.find('\0') == std::string::npos && std::filesystem::is_directory(path, ec);
}

}  // namespace ondrel::intel

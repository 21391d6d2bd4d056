/*
 * Sends a named tool call through the service or the command line and turns the outcome into the
 * tool's text or one sentence. call_ondrel_session_tool chooses the way: writes pass through
 * check_service_tool_answer and reads through call_service_tool, and when either reports
 * Unavailable it sets the caller's flag and runs the shell line. A failed exchange sends a read on
 * to the command line, while for a write it can end in an error, because the write may have been
 * done. Refusals that arrive as ordinary text are found by is_refused_answer after the call.
 */
#include "features/qv_session/tool_calls.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

namespace {

constexpr const char* kNoAnswer = "Ondrel did not answer";
constexpr const char* kCardTail = ". The card's list shows whether it happened; nothing was sent again.";

// The tail starts with its own full stop: "ondrel printed nothing" gives "Not confirmed (ondrel
// printed nothing). The card's list shows whether it happened; nothing was sent again."
std::string not_confirmed(std::string_view why) { return "Not confirmed (" + std::string(why) + ")" + kCardTail; }

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A string as it is, any other value as its compact JSON text.
std::string error_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

std::optional<Json> parse_json(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string first_line_or_no_answer(std::string_view input) {
  std::string_view t = text::trim(input);
  // Only a text with no line at all has no answer; a line of control
  // characters alone gives the empty line.
  if (t.empty()) return kNoAnswer;
  // Leading blank lines went with the trim, so this is the first line that holds text.
  if (auto lf = t.find('\n'); lf != std::string_view::npos) {
    t = t.substr(0, lf);
    if (t.ends_with('\r')) t.remove_suffix(1);
  }
  std::string kept;
  for (size_t i = 0; i < t.size();) {
    size_t at = i;
    char32_t c = text::next_code_point(t, i);
    // Copies the character's whole byte range, so one of several bytes is not torn apart.
    if (!text::is_control(c)) kept.append(t.substr(at, i - at));
  }
  // Trimmed once more because a removed control character can leave a space at either end. The
  // limit counts characters, not bytes.
  return std::string(text::first_chars(text::trim(kept), 240));
}

std::vector<std::string_view> trimmed_lines(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The "<=" lets a last empty line through: "a\n" gives "a" and "", and an empty text gives one
  // empty line. The results are views into the caller's text.
  while (i <= t.size()) {
    size_t lf = t.find('\n', i);
    if (lf == std::string_view::npos) lf = t.size();
    std::string_view line = t.substr(i, lf - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(text::trim(line));
    i = lf + 1;
  }
  return out;
}

// Two forms count: a true "project_root" under "tool_calls", or a project parameter on the call
// route. A false or missing flag does not settle it; the routes are still searched.
bool capabilities_take_project_tool_calls(const Json& caps) {
  if (!caps.is_object()) return false;
  if (auto tc = caps.find("tool_calls"); tc != caps.end() && tc->is_object())
    if (auto pr = tc->find("project_root"); pr != tc->end() && pr->is_boolean() && pr->get<bool>()) return true;
  auto routes = caps.find("routes");
  if (routes == caps.end() || !routes->is_array()) return false;
  for (const auto& r : *routes) {
    // A route without a path compares as null and is passed over. A matching route without a
    // fitting parameter does not end the search, as a later entry may have one.
    if (!r.is_object() || r.value("path", Json()) != Json("/v1/tools/call")) continue;
    auto params = r.find("params");
    if (params == r.end() || !params->is_array()) continue;
    for (const auto& p : *params)
      if (p == Json("projectRoot") || p == Json("project_root")) return true;
  }
  return false;
}

bool tool_calls_need_cli() {
  // Asked without waiting: a connection under way counts as none.
  auto handle = connect_service(false);
  if (!handle) return true;
  return !capabilities_take_project_tool_calls(handle->capabilities);
}

// A body that is not JSON, or a status other than 200 without "error", tells nothing. A 404 with
// {"error":"no tool"} is an Error reading "no tool"; a 404 with plain text is Nothing.
ServiceToolRead read_service_tool_answer(uint16_t status, std::string_view body) {
  auto v = parse_json(body);
  if (!v) return {};
  if (status == 200) {
    const Json* result = v->is_object() && v->contains("result") ? &(*v)["result"] : nullptr;
    if (!result || result->is_null()) return {ServiceToolRead::Kind::Error, "Ondrel answered without a result.", {}};
    // A tool's own failure can arrive with status 200, so the flag has to be looked at as well;
    // only a literal true counts.
    if (result->is_object() && result->value("isError", Json(false)) == Json(true)) {
      std::string t = tool_result_text(*result);
      return {ServiceToolRead::Kind::Error, blank(t) ? std::string("Ondrel refused the call.") : t, {}};
    }
    // Copied, since result points into the document parsed here.
    return {ServiceToolRead::Kind::Result, {}, *result};
  }
  if (!v->is_object() || !v->contains("error")) return {};
  return {ServiceToolRead::Kind::Error, error_text((*v)["error"]), {}};
}

std::vector<std::string> collect_content_texts(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts)
    if (p.is_object())
      if (auto t = p.find("text"); t != p.end() && t->is_string()) out.push_back(t->get<std::string>());
  return out;
}

std::string tool_result_text(const Json& result) {
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& t : collect_content_texts(result["content"])) {
    // A flag and not a test for empty output, so an empty first text keeps its line: "" and "b"
    // give "\nb".
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

ServiceToolOutcome check_service_tool_answer(const std::string& tool, const Json& arguments,
                                             const std::string& folder) {
  using K = ServiceToolOutcome::Kind;
  auto exchange = service_tool_call(tool, arguments, folder, true);
  if (!exchange) {
    // An error without a text counts as unavailable and lets the command line take the write; one
    // with a text stops it.
    if (!exchange.error().text) return {K::Unavailable, {}, {}, {}, false};
    return {K::Failed, *exchange.error().text, {}, {}, false};
  }
  const uint16_t status = exchange->status;
  // Must come before the general reading, which takes a JSON answer without a result as an Error
  // and would let it through as Answered.
  if (status == 200) {
    auto v = parse_json(exchange->body);
    if (!v || !v->is_object() || !v->contains("result") || (*v)["result"].is_null())
      return {K::Failed, "Ondrel answered without a result, so the write is unconfirmed", {}, {}, false};
  }
  if (read_service_tool_answer(status, exchange->body).kind == ServiceToolRead::Kind::Nothing) {
    // Without a JSON "error", 404 and 405 count as the route not being there, so the write may go
    // to the command line. A bare 500 becomes Failed with "the Ondrel service answered 500".
    if (status == 404 || status == 405) return {K::Unavailable, {}, {}, {}, false};
    return {K::Failed, "the Ondrel service answered " + std::to_string(status), {}, {}, false};
  }
  // Answered covers error answers too. The caller tells them apart by status_ok and by reading the
  // body again.
  return {K::Answered, {}, {}, text::utf8_lossy(exchange->body), status == 200};
}

ServiceToolOutcome call_service_tool(const std::string& tool, const Json& arguments, const std::string& folder) {
  using K = ServiceToolOutcome::Kind;
  auto exchange = service_tool_call(tool, arguments, folder, false);
  // A read can be asked again, so every failed exchange counts as unavailable, whatever its error
  // says.
  if (!exchange) return {K::Unavailable, {}, {}, {}, false};
  auto read = read_service_tool_answer(exchange->status, exchange->body);
  switch (read.kind) {
    case ServiceToolRead::Kind::Nothing: return {K::Unavailable, {}, {}, {}, false};
    case ServiceToolRead::Kind::Error: return {K::Refused, read.error, {}, {}, false};
    case ServiceToolRead::Kind::Result: break;
  }
  return {K::Answered, {}, std::move(read.result), {}, true};
}

ToolText read_cli_tool_answer(bool write, const std::expected<CliOutput, std::string>& run) {
  if (!run) {
    // A run that gives no output to read may still have done the write, so the sentence leaves
    // that open.
    if (write) return std::unexpected(not_confirmed(run.error()));
    return std::unexpected(run.error());
  }
  if (run->success) {
    std::string_view out = text::trim(run->stdout_bytes);
    if (!out.empty()) return std::string(out);
    if (write) return std::unexpected(not_confirmed("ondrel printed nothing"));
    return std::unexpected("Ondrel answered nothing.");
  }
  // A failed run is told by its error output, or by its normal output when that is blank; with
  // both blank the sentence is "Ondrel did not answer".
  return std::unexpected(first_line_or_no_answer(blank(run->stderr_bytes) ? run->stdout_bytes : run->stderr_bytes));
}

// The folder and the JSON are quoted for the shell but the tool name is not, so it has to be a
// plain fixed word such as "ctx_session".
std::string tool_call_line(const std::string& tool, const Json& arguments, const std::string& folder) {
  return "ondrel call " + tool + " --project-root " + process::shell_quote(folder) + " --json " +
         process::shell_quote(json::dump(arguments));
}

ToolText call_ondrel_session_tool(bool& skip_service, bool write, const std::string& tool, const Json& arguments,
                                  const std::string& folder) {
  using K = ServiceToolOutcome::Kind;
  if (!skip_service && write) {
    auto o = check_service_tool_answer(tool, arguments, folder);
    // Ends here without trying the command line, which could do the same write a second time.
    if (o.kind == K::Failed)
      return std::unexpected("Ondrel's service did not confirm it (" + o.sentence +
                             "); it may have been done. Look at the card before trying again.");
    if (o.kind == K::Answered) {
      Json answer = parse_json(text::trim(o.body)).value_or(Json());
      if (o.status_ok) {
        const Json* result = answer.is_object() && answer.contains("result") ? &answer["result"] : nullptr;
        if (!result || result->is_null()) return std::unexpected(not_confirmed("Ondrel answered without a result"));
        std::string t = tool_result_text(*result);
        // Tested before the blank check, so a refusal without text is still reported as an answer
        // and not as an unconfirmed write.
        if (result->is_object() && result->value("isError", Json(false)) == Json(true))
          return std::unexpected(first_line_or_no_answer(t));
        if (blank(t)) return std::unexpected(not_confirmed("Ondrel's answer was empty"));
        return t;
      }
      const bool has_error = answer.is_object() && answer.contains("error");
      return std::unexpected(first_line_or_no_answer(has_error ? error_text(answer["error"]) : std::string()));
    }
    // Only Unavailable gets this far. The flag belongs to the caller, so later calls skip the
    // service and the reply says "cli".
    skip_service = true;
  } else if (!skip_service) {
    auto o = call_service_tool(tool, arguments, folder);
    if (o.kind == K::Refused) return std::unexpected("Ondrel refused it: " + first_line_or_no_answer(o.sentence));
    // An empty text is a valid answer for a read through the service, whereas the command line
    // reports empty output as an error.
    if (o.kind == K::Answered) return tool_result_text(o.result);
    skip_service = true;
  }
  return read_cli_tool_answer(write, run_ondrel_shell_line(tool_call_line(tool, arguments, folder), folder));
}

std::optional<std::string> is_refused_answer(std::string_view input) {
  std::string_view t = text::trim(input);
  static constexpr std::string_view kPrefixes[] = {"ERROR",         "Error:",
                                                   "error:",        "IMPORT BLOCKED",
                                                   "Import failed", "Export write failed",
                                                   "Save failed",   "knowledge import save failed",
                                                   "Unknown action"};
  // These count only at the very start and in this exact case, so a text that mentions an error
  // further on is not a refusal.
  for (auto p : kPrefixes)
    if (t.starts_with(p)) return first_line_or_no_answer(t);
  // "refused:" may open any line: "note\nrefused: no space" gives "Refused: no space", the eight
  // bytes of the mark replaced.
  for (auto line : trimmed_lines(t))
    if (line.starts_with("refused:"))
      return first_line_or_no_answer("Refused: " + std::string(text::trim(line.substr(8))));
  return std::nullopt;
}

// Turning a refusal into an error lets callers leave through TRY as they do for a failed call.
ToolText tool_text_or_refusal(ToolText outcome) {
  if (!outcome) return outcome;
  if (auto refusal = is_refused_answer(*outcome)) return std::unexpected(*refusal);
  return outcome;
}

}  // namespace ondrel

/*
 * Turns a query for one kind of project document into a RoutedAnswer, and a RoutedAnswer into the
 * record a page reads. A query first needs the capability document, then tries the service route,
 * and goes on to a shell command line when the route gives no usable body. Text from either way is
 * parsed and must pass the same contract check before it counts as answered.
 */
#include "features/context/routed.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel::context {

namespace {

constexpr const char* kSomethingElse = "Ondrel answered something else.";

}  // namespace

// The not_offered case breaks out to the last return. Of the three outcomes it alone carries a
// code, so a caller can tell it from a failure without comparing sentences.
RouteRead route_answer(const RoutedAnswer& a, const std::string& not_offered_why) {
  switch (a.kind) {
    case RoutedAnswer::Kind::answered: return RouteDoc{{}, a.doc};
    case RoutedAnswer::Kind::failed: return RouteMiss{{}, a.sentence, std::nullopt};
    case RoutedAnswer::Kind::not_offered: break;
  }
  return RouteMiss{{}, not_offered_why, "not_offered"};
}

bool route_kind_offered(const Json& capabilities, std::string_view kind) {
  if (!capabilities.is_object()) return false;
  auto routes = capabilities.find("routes");
  if (routes == capabilities.end() || !routes->is_array()) return false;
  // An entry without "kind" compares as null, which equals no string, so it is passed over.
  for (const auto& r : *routes)
    if (r.is_object() && r.value("kind", Json()) == Json(std::string(kind))) return true;
  return false;
}

std::optional<Json> current_service_capabilities() {
  auto handle = connect_service(false);
  if (!handle || handle->capabilities.is_null()) return std::nullopt;
  return handle->capabilities;
}

std::optional<Json> parse_trimmed_json(std::string_view text) {
  auto v = json::parse(text::trim(text));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The contract comes before the error: an error document that lacks the contract gives the general
// sentence, not its own message.
RoutedAnswer check_local_read_contract(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object() || answer->value("contract", Json()) != Json(kLocalReadContract))
    return RoutedAnswer::failed(kSomethingElse);
  // An error answer gives its message alone, as the tool's readers clean it.
  if (auto error = cli_error_from_answer(*answer)) return RoutedAnswer::failed(error->message);
  return RoutedAnswer::answered(*answer);
}

RoutedAnswer check_answer_kind(const Json& answer, std::string_view kind) {
  if (answer.is_object() && answer.value("kind", Json()) == Json(std::string(kind)))
    return RoutedAnswer::answered(answer);
  return RoutedAnswer::failed("Ondrel answered with something the app does not recognise; nothing was used.");
}

// Once the route has given a body, that body decides the outcome, even when it fails to parse. The
// command line is tried only when there is no body.
RoutedAnswer run_routed_ondrel_query(std::string_view kind, std::string_view group, std::string_view verb,
                                     std::string_view words, const std::string& project_root) {
  auto caps = current_service_capabilities();
  if (!caps) return {};
  if (route_kind_offered(*caps, kind)) {
    auto got = service_get(kind, std::nullopt, {{"project_root", project_root}}, kPostReadLimit);
    std::optional<std::string> body;
    if (got.kind == GetOutcome::Kind::Answered && got.answer.ok) body = got.answer.text;
    // A refused answer with a status from 200 to 299 still has its body read as a document.
    if (got.kind == GetOutcome::Kind::Refused && got.status >= 200 && got.status < 300) body = got.body;
    if (body) {
      auto v = parse_trimmed_json(*body);
      if (!v) return RoutedAnswer::failed(kSomethingElse);
      return check_local_read_contract(v);
    }
  }
  if (!capability_offers_cli(*caps, group, verb)) return {};
  // `words` goes in unquoted so that "policy layers" becomes two arguments; the project root is
  // quoted to stay one.
  auto run = run_ondrel_shell_line(
      "ondrel " + std::string(words) + " --json --project-root " + process::shell_quote(project_root), project_root);
  if (!run) return RoutedAnswer::failed(run.error());
  auto doc = parse_json_lines(run->stdout_bytes);
  if (!doc)
    return RoutedAnswer::failed(
        cli_failure_text(text::trim(run->stderr_bytes).empty() ? run->stdout_bytes : run->stderr_bytes));
  return check_local_read_contract(doc);
}

}  // namespace ondrel::context

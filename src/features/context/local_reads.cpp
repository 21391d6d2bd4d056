/*
 * Finds out how the companion tool offers a kind of read, asks it that way and turns every outcome
 * into a document, a failure or an "unsupported" answer. query_local_read drives the path:
 * ask_capability_then_run picks the route, the service or the command line is asked, and
 * local_read_answer judges the document by its kind. The service is preferred, and the command
 * line also stands in when the service gives no body. The command line's list of kinds is the only
 * state shared between calls, kept behind a mutex and filled on first use.
 */
#include "features/context/local_reads.hpp"

#include <algorithm>
#include <mutex>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel::context {

namespace {

using Clock = std::chrono::steady_clock;

// Without `at` nothing has been read yet, or the list was forgotten. With `at` set, an empty
// `kinds` is a real cached result and not a reason to ask again.
struct KindsCache {
  std::mutex mu;
  std::optional<Clock::time_point> at;
  std::vector<std::string> kinds;
};

KindsCache& kinds_cache() {
  static KindsCache c;
  return c;
}

// Accepts either the exact boolean "project": true or "project_root" among the "params";
// "project": "yes" alone does not count.
bool takes_project(const Json& route) {
  if (route.value("project", Json()) == Json(true)) return true;
  auto params = route.find("params");
  return params != route.end() && params->is_array() &&
         std::find(params->begin(), params->end(), Json("project_root")) != params->end();
}

}  // namespace

bool project_scoped_kind(std::string_view kind) {
  return kind == "overlays.list" || kind == "overlays.removed" || kind == "checkpoints.list";
}

ReadRoute choose_read_route(std::string_view kind, const std::optional<Json>& capabilities,
                            const std::vector<std::string>& cli_kinds) {
  if (capabilities && capabilities->is_object())
    if (auto routes = capabilities->find("routes"); routes != capabilities->end() && routes->is_array())
      for (const auto& r : *routes) {
        // A route of the right kind that does not take the project is passed over, not final: a
        // later entry may still fit, and after the loop the command line's list gets its turn.
        if (!r.is_object() || r.value("kind", Json()) != Json(std::string(kind))) continue;
        if (!project_scoped_kind(kind) || takes_project(r)) return ReadRoute::service;
      }
  if (std::find(cli_kinds.begin(), cli_kinds.end(), kind) != cli_kinds.end()) return ReadRoute::cli;
  return ReadRoute::neither;
}

ReadRoute ask_capability_then_run(std::string_view kind) {
  std::optional<Json> caps;
  if (auto handle = connect_service(false)) caps = handle->capabilities;
  // The empty list keeps this first choice from returning cli, so the tool is started for its kind
  // list only once the service is ruled out.
  if (choose_read_route(kind, caps, {}) == ReadRoute::service) return ReadRoute::service;
  return choose_read_route(kind, std::nullopt, ondrel_cli_kinds());
}

std::vector<std::string> ondrel_cli_kinds() {
  auto& c = kinds_cache();
  {
    std::lock_guard lk(c.mu);
    if (c.at && Clock::now() - *c.at < kCliKindsLife) return c.kinds;
  }
  // The lock is not held while the tool runs: two readers that miss at once
  // both ask, and the later list stays.
  std::vector<std::string> kinds;
  // A failed run, output without a JSON object or a missing "kinds" array each leave the list
  // empty, and that is stored like a success. So a tool that cannot answer is not started again
  // for each read, but one installed meanwhile is noticed only when the entry expires.
  if (auto run = run_ondrel_shell_line("ondrel capabilities --json", home_dir_or_root()); run && run->success)
    if (auto doc = json_object_in_output(run->stdout_bytes))
      if (auto k = doc->find("kinds"); k != doc->end() && k->is_array())
        for (const auto& e : *k)
          if (e.is_string()) kinds.push_back(e.get<std::string>());
  std::lock_guard lk(c.mu);
  // Taken after the run, so a slow tool does not use up the life of its own list.
  c.at = Clock::now();
  c.kinds = kinds;
  return kinds;
}

void forget_cli_kinds_for_tests() {
  auto& c = kinds_cache();
  std::lock_guard lk(c.mu);
  c.at.reset();
  c.kinds.clear();
}

LocalFailure via_label(const std::string& sentence, std::optional<ReadVia> via) {
  return {.via = via, .why = sentence};
}

LocalFailure cli_failure_answer(const std::string& message) { return via_label(message, ReadVia::cli); }

LocalUnsupported unsupported_answer(std::string_view kind) {
  return {.why = "This Ondrel version has no " + std::string(kind) + " yet. It comes with an Ondrel update."};
}

// Asked for "session.cost", a document {"kind": "error", "error": {"message": "no data"}} becomes
// a failure saying "no data", while one of kind "session.context" gets the "something else"
// sentence.
LocalRead local_read_answer(const std::optional<Json>& doc, std::string_view kind, ReadVia via) {
  const std::string other = "Ondrel answered with something else.";
  if (!doc || !doc->is_object()) return via_label(other, via);
  const Json k = doc->value("kind", Json());
  if (k == Json(std::string(kind))) return LocalDoc{.via = via, .doc = *doc};
  if (k == Json("error")) {
    if (auto e = doc->find("error"); e != doc->end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return via_label(m->get<std::string>(), via);
    return via_label("Ondrel refused it.", via);
  }
  return via_label(other, via);
}

LocalRead query_local_read(std::string_view kind, const Params& params, const std::string& cli_text,
                           const std::string& folder) {
  const ReadRoute route = ask_capability_then_run(kind);
  if (route == ReadRoute::neither) return unsupported_answer(kind);
  if (route == ReadRoute::service) {
    auto got = service_get(kind, std::nullopt, params, kPostReadLimit);
    std::optional<std::string> body;
    if (got.kind == GetOutcome::Kind::Answered && got.answer.ok) body = got.answer.text;
    // A success status whose body is not a contract answer still carries the
    // daemon's document; only the kind check below decides.
    if (got.kind == GetOutcome::Kind::Refused && got.status >= 200 && got.status < 300) body = got.body;
    // Once there is a body the service's answer is final: text that is not a JSON object becomes a
    // failure here and the command line is not tried.
    if (body) {
      std::optional<Json> doc;
      if (auto v = json::parse(text::trim(*body)); v && v->is_object()) doc = std::move(*v);
      return local_read_answer(doc, kind, ReadVia::service);
    }
    auto kinds = ondrel_cli_kinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
      return via_label("Ondrel's service did not answer.", ReadVia::service);
  }
  auto run = run_ondrel_shell_line("ondrel " + cli_text, folder);
  if (!run) return cli_failure_answer(run.error());
  std::optional<Json> doc = json_object_in_output(run->stdout_bytes);
  // Output without the expected contract is dropped even if its kind matches, and then reads as
  // "something else".
  if (doc && doc->value("contract", Json()) != Json(kLocalReadContract)) doc.reset();
  return local_read_answer(doc, kind, ReadVia::cli);
}

}  // namespace ondrel::context

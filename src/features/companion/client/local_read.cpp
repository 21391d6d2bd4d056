/*
 * Fetches one kind of document from the local Ondrel service or the command line, and turns
 * replies into a document or a sentence saying why there is none. query_ondrel_local_read chooses
 * the route first and turns to the tool when the service gives no body, while run_cli_for_kind
 * tries the service first and needs a capabilities document before it runs the tool. Two
 * process-wide caches, each behind its own mutex, keep what the tool said of its capabilities and
 * kinds. Neither mutex is held while the tool runs.
 */
#include "features/companion/client/local_read.hpp"

#include <algorithm>
#include <mutex>

#include "base/one_line.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

// An "error" key alone makes the answer an error, whatever its value: {"error": null} gives code
// "internal" and the default sentence. A successful document must therefore not carry that key. A
// string value replaces only the message, and an object replaces just the fields that are strings.
std::optional<CliError> cli_error_from_answer(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const bool kind_error = answer.contains("kind") && answer["kind"] == Json("error");
  if (!kind_error && !answer.contains("error")) return std::nullopt;
  CliError e{"internal", "Ondrel could not answer."};
  if (answer.contains("error")) {
    const Json& err = answer["error"];
    if (err.is_object()) {
      if (err.contains("code") && err["code"].is_string()) e.code = err["code"].get<std::string>();
      if (err.contains("message") && err["message"].is_string()) e.message = err["message"].get<std::string>();
    } else if (err.is_string()) {
      e.message = err.get<std::string>();
    }
  }
  e.message = clip_one_line(e.message, 240);
  return e;
}

namespace {

using JsonReader = std::function<std::expected<Json, std::string>(std::string_view)>;

std::expected<Json, std::string> plain_parse(std::string_view text) { return json::parse(text); }

std::optional<Json> object_of(std::string_view text, const JsonReader& parse = plain_parse) {
  auto v = parse(text);
  if (v && v->is_object()) return std::move(*v);
  return std::nullopt;
}

}  // namespace

// Only the first line that is not blank counts, and its prefixes are peeled off in this order.
// "error: sync: Error: Not signed in" becomes "sync: Error: Not signed in", then "Not signed in".
std::string cli_failure_text(std::string_view text) {
  for (auto line : text::lines(text::trim(text))) {
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    if (t.starts_with("error:")) t = text::trim(t.substr(6));
    if (auto at = t.find(": Error:"); at != std::string_view::npos) t = text::trim(t.substr(at + 8));
    if (t.starts_with("Error:")) t = text::trim(t.substr(6));
    std::string kept;
    size_t chars = 0;
    // The limit counts kept code points, not bytes, so a multi-byte character is copied whole or
    // left out. Control characters are dropped and do not use up the 240.
    for (size_t i = 0; i < t.size() && chars < 240;) {
      size_t from = i;
      if (text::is_control(text::next_code_point(t, i))) continue;
      kept.append(t.substr(from, i - from));
      ++chars;
    }
    return kept;
  }
  return "Ondrel did not answer.";
}

// The first line that is a JSON object.
std::optional<Json> parse_json_lines(std::string_view text) {
  for (auto line : text::lines(text))
    if (auto o = object_of(text::trim(line))) return o;
  return std::nullopt;
}

std::optional<Json> json_object_in_output(std::string_view text) { return json_object_in_output(text, plain_parse); }

std::optional<Json> json_object_in_output(std::string_view text, const JsonReader& parse) {
  std::string_view t = text::trim(text);
  // Taking everything from the first brace reads an object printed over several lines, even with
  // other text before it. Text after the object can make this parse fail, which is what the
  // line-by-line pass below is for.
  if (auto brace = t.find('{'); brace != std::string_view::npos)
    if (auto o = object_of(t.substr(brace), parse)) return o;
  for (auto line : text::lines(text)) {
    auto l = text::trim(line);
    // The first line that starts with a brace decides, even when it does not parse;
    // parse_json_lines would go on to later lines.
    if (l.starts_with('{')) return object_of(l, parse);
  }
  return std::nullopt;
}

bool capability_offers_cli(const Json& doc, std::string_view command, std::string_view verb) {
  if (!doc.is_object() || !doc.contains("commands") || !doc["commands"].is_object()) return false;
  auto it = doc["commands"].find(std::string(command));
  if (it == doc["commands"].end() || !it->is_array()) return false;
  // The first entry naming the verb decides; a later one never widens it.
  for (const Json& e : *it) {
    // A bare string offers the verb on the command line by itself, while an object must list "cli"
    // under "via". With ["status", {"verb": "pull", "via": ["http"]}], "status" is offered and
    // "pull" is not.
    if (e.is_string() && e.get_ref<const std::string&>() == verb) return true;
    if (!e.is_object() || e.value("verb", Json()) != Json(std::string(verb))) continue;
    auto via = e.find("via");
    return via != e.end() && via->is_array() && std::find(via->begin(), via->end(), Json("cli")) != via->end();
  }
  return false;
}

namespace {

// What the command line last said of its capabilities, and when.
struct CapabilitySlot {
  std::mutex mu;
  // Set with no `doc`, it means the tool was asked and gave no usable document; unset, there is
  // nothing to reuse.
  std::optional<std::chrono::steady_clock::time_point> at;
  std::optional<Json> doc;
};
CapabilitySlot& capability_slot() {
  static CapabilitySlot slot;
  return slot;
}

}  // namespace

std::optional<Json> read_ondrel_capabilities(const SteadyNow& now) {
  // The daemon's own document wins and is never kept here: the service
  // client keeps its handle fresh itself.
  if (auto handle = service_capabilities(); handle && handle->capabilities.is_object()) return handle->capabilities;
  auto& slot = capability_slot();
  {
    // The lock ends with this block because the run below may take 8 seconds; callers that miss
    // together each ask, and the last to finish is kept.
    std::lock_guard lk(slot.mu);
    if (slot.at) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(read_clock(now) - *slot.at);
      // A failed ask is remembered too, for its own lifetime, so a tool that does not answer is
      // not started again on every read.
      if (age < (slot.doc ? kCapabilityDocLife : kCapabilityNoneLife)) return slot.doc;
    }
  }
  std::optional<Json> doc;
  if (auto a = run_ondrel_json({"capabilities", "--json"}, std::chrono::seconds(8), std::nullopt);
      a && a->value.is_object() && a->value.value("kind", Json()) == Json("capabilities"))
    doc = std::move(a->value);
  std::lock_guard lk(slot.mu);
  // The clock is read again after the run, so the age counts from the answer and not from the
  // question.
  slot.at = read_clock(now);
  slot.doc = doc;
  return doc;
}

void forget_ondrel_capabilities() {
  auto& slot = capability_slot();
  std::lock_guard lk(slot.mu);
  slot.at.reset();
  slot.doc.reset();
}

std::optional<Json> run_cli_for_kind(const std::optional<Json>& capabilities, std::string_view group,
                                     std::string_view verb, std::string_view kind, const std::vector<std::string>& args,
                                     const Params& params, std::chrono::seconds limit) {
  auto of_kind = [&](Json v) -> std::optional<Json> {
    if (v.is_object() && v.value("kind", Json()) == Json(std::string(kind))) return v;
    return std::nullopt;
  };
  // The service is tried whatever `capabilities` says. A body that does not parse or is of another
  // kind does not end the read; it falls through to the command line.
  if (auto body = service_get_kind_for_intel(kind, std::nullopt, params))
    if (auto v = json::parse(text::trim(body->text)))
      if (auto ok = of_kind(std::move(*v))) return ok;
  if (!capabilities || !capability_offers_cli(*capabilities, group, verb)) return std::nullopt;
  auto a = run_ondrel_json(args, limit, std::nullopt);
  if (!a) return std::nullopt;
  // An error document has another kind, so it comes back as none and its message is lost to the
  // caller.
  return of_kind(std::move(a->value));
}

namespace {

using Clock = std::chrono::steady_clock;

// `at` tells a remembered empty list from no list at all.
struct KindsCache {
  std::mutex mu;
  std::optional<Clock::time_point> at;
  std::vector<std::string> kinds;
};

KindsCache& kinds_cache() {
  static KindsCache c;
  return c;
}

}  // namespace

ReadRoute choose_read_route(std::string_view kind, const std::optional<Json>& capabilities,
                            const std::vector<std::string>& cli_kinds) {
  if (capabilities && capabilities->is_object())
    if (auto routes = capabilities->find("routes"); routes != capabilities->end() && routes->is_array())
      for (const auto& r : *routes) {
        if (!r.is_object() || r.value("kind", Json()) != Json(std::string(kind))) continue;
        // A project-scoped kind needs a route that takes a project. A matching route without one
        // is passed over, and a later entry may still qualify.
        if (!project_scoped_kind(kind) || route_takes_project(r)) return ReadRoute::service;
      }
  if (std::find(cli_kinds.begin(), cli_kinds.end(), kind) != cli_kinds.end()) return ReadRoute::cli;
  return ReadRoute::neither;
}

ReadRoute ask_capability_then_run(std::string_view kind) {
  std::optional<Json> caps;
  if (auto handle = connect_service(false)) caps = handle->capabilities;
  // The empty list keeps this first choice to the service's routes, so the tool is asked for its
  // kinds only when no route fits.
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
  if (auto run = run_ondrel_shell_line("ondrel capabilities --json", home_dir_or_root()); run && run->success)
    if (auto doc = json_object_in_output(run->stdout_bytes))
      if (auto k = doc->find("kinds"); k != doc->end() && k->is_array())
        for (const auto& e : *k)
          if (e.is_string()) kinds.push_back(e.get<std::string>());
  // A failed run stores its empty list as well; until it expires, a kind without a service route
  // is answered as unsupported.
  std::lock_guard lk(c.mu);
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
  return {.why = "This Ondrel version has no " + std::string(kind) + " yet. It comes with a Ondrel update."};
}

// The document's own "kind" decides: the one asked for is passed on, "error" gives its message or
// a general refusal, and anything else is a failure. {"kind": "error", "error": {"message": "No
// team."}} yields "No team."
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

LocalRead query_ondrel_local_read(std::string_view kind, const Params& params, const std::string& command,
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
    // Once there is a body its verdict is final: if it is unreadable or of the wrong kind, the
    // read fails without trying the command line.
    if (body) {
      std::optional<Json> doc;
      if (auto v = json::parse(text::trim(*body)); v && v->is_object()) doc = std::move(*v);
      return local_read_answer(doc, kind, ReadVia::service);
    }
    // Without a body the tool takes over, but only for a kind it lists; otherwise the failure is
    // put down to the service.
    auto kinds = ondrel_cli_kinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
      return via_label("Ondrel's service did not answer.", ReadVia::service);
  }
  auto run = run_ondrel_shell_line("ondrel " + command, folder);
  if (!run) return cli_failure_answer(run.error());
  // The exit status is not consulted, so an error document printed by a failing run can still
  // supply its sentence.
  std::optional<Json> doc = json_object_in_output(run->stdout_bytes);
  // Only command line output must name the contract. Without it even an error document is dropped,
  // and the reader gets "Ondrel answered with something else."
  if (doc && doc->value("contract", Json()) != Json(kLocalReadContract)) doc.reset();
  return local_read_answer(doc, kind, ReadVia::cli);
}

}  // namespace ondrel

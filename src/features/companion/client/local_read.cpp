#include "features/companion/client/local_read.hpp"

#include <algorithm>
#include <mutex>

#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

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

std::optional<Json> object_of(std::string_view text) {
  auto v = json::parse(text);
  if (v && v->is_object()) return std::move(*v);
  return std::nullopt;
}

}  // namespace

std::string cli_failure_text(std::string_view text) {
  for (auto line : text::lines(text::trim(text))) {
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    if (t.starts_with("error:")) t = text::trim(t.substr(6));
    if (auto at = t.find(": Error:"); at != std::string_view::npos) t = text::trim(t.substr(at + 8));
    if (t.starts_with("Error:")) t = text::trim(t.substr(6));
    std::string kept;
    size_t chars = 0;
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

std::optional<Json> json_object_in_output(std::string_view text) {
  std::string_view t = text::trim(text);
  if (auto brace = t.find('{'); brace != std::string_view::npos)
    if (auto o = object_of(t.substr(brace))) return o;
  for (auto line : text::lines(text)) {
    auto l = text::trim(line);
    if (l.starts_with('{')) return object_of(l);
  }
  return std::nullopt;
}

bool capability_offers_cli(const Json& doc, std::string_view command, std::string_view verb) {
  if (!doc.is_object() || !doc.contains("commands") || !doc["commands"].is_object()) return false;
  auto it = doc["commands"].find(std::string(command));
  if (it == doc["commands"].end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& e) {
    if (e.is_string()) return e.get<std::string>() == verb;
    if (!e.is_object() || e.value("verb", Json()) != Json(std::string(verb))) return false;
    auto via = e.find("via");
    return via != e.end() && via->is_array() && std::find(via->begin(), via->end(), Json("cli")) != via->end();
  });
}

namespace {

// What the command line last said of its capabilities, and when.
struct CapabilitySlot {
  std::mutex mu;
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
    std::lock_guard lk(slot.mu);
    if (slot.at) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(read_clock(now) - *slot.at);
      if (age < (slot.doc ? kCapabilityDocLife : kCapabilityNoneLife)) return slot.doc;
    }
  }
  std::optional<Json> doc;
  if (auto a = run_ondrel_json({"capabilities", "--json"}, std::chrono::seconds(8), std::nullopt);
      a && a->value.is_object() && a->value.value("kind", Json()) == Json("capabilities"))
    doc = std::move(a->value);
  std::lock_guard lk(slot.mu);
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
  if (auto body = service_get_kind_for_intel(kind, std::nullopt, params))
    if (auto v = json::parse(text::trim(body->text)))
      if (auto ok = of_kind(std::move(*v))) return ok;
  if (!capabilities || !capability_offers_cli(*capabilities, group, verb)) return std::nullopt;
  auto a = run_ondrel_json(args, limit, std::nullopt);
  if (!a) return std::nullopt;
  return of_kind(std::move(a->value));
}

Json local_read_error_answer(const std::string& sentence, const Json& via) {
  return Json{{"state", "error"}, {"via", via}, {"why", sentence}};
}

Json query_ondrel_local_read(std::string_view kind, const Params& params, const std::string& cli_line,
                             const std::string& folder) {
  auto got = service_get(kind, std::nullopt, params, kPostReadLimit);
  if (got.kind != GetOutcome::Kind::NotOffered) {
    if (got.kind == GetOutcome::Kind::Answered)
      if (auto doc = object_of(got.answer.text); doc && doc->value("contract", Json()) == Json(kLocalReadContract)) {
        if (got.answer.ok) return Json{{"state", "ok"}, {"via", "service"}, {"doc", *doc}};
        auto err = parse_service_error(*doc, "Ondrel's service did not answer.");
        return local_read_error_answer(err.value("error", "Ondrel's service did not answer."), "service");
      }
    return local_read_error_answer("Ondrel's service did not answer.", "service");
  }
  auto run = run_ondrel_shell_line(cli_line, folder);
  if (!run) return local_read_error_answer(run.error(), "cli");
  if (auto doc = json_object_in_output(run->stdout_bytes);
      doc && doc->value("contract", Json()) == Json(kLocalReadContract))
    return Json{{"state", "ok"}, {"via", "cli"}, {"doc", *doc}};
  if (text::ascii_lower(run->stderr_bytes).find("unknown command") != std::string::npos)
    return Json{{"state", "unsupported"},
                {"why", "This Ondrel version has no " + std::string(kind) + " yet. It comes with an Ondrel update."}};
  return local_read_error_answer(
      cli_failure_text(text::trim(run->stderr_bytes).empty() ? run->stdout_bytes : run->stderr_bytes), "cli");
}

}  // namespace ondrel

#include "features/remote_setup/computers.hpp"

#include <cmath>

#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

namespace {

constexpr const char* kReadKind = "cloud.computers";
constexpr const char* kAckKind = "cloud.computer.ack";
constexpr const char* kListPath = "/v1/local/cloud/computers";
constexpr const char* kStartPath = "/v1/local/cloud/computers/{id}/start";
constexpr const char* kStopPath = "/v1/local/cloud/computers/{id}/stop";
constexpr size_t kMaxComputers = 64;
constexpr const char* kUnreadable = "Ondrel answered something the app cannot read.";
constexpr const char* kNameRule = "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit.";

bool is_text(const Json& o, const char* key) { return o.is_object() && o.contains(key) && o[key].is_string(); }
Json text_or_null(const Json& o, const char* key) { return is_text(o, key) ? o[key] : Json(); }

// A finite number not below zero, as a floating-point number; else null.
Json money(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number()) return Json();
  double v = o[key].get<double>();
  if (!std::isfinite(v) || v < 0) return Json();
  return Json(v);
}

bool has_route(const Json& capabilities, std::string_view kind, std::string_view path, std::string_view method) {
  if (!capabilities.is_object() || !capabilities.contains("routes") || !capabilities["routes"].is_array()) return false;
  for (const auto& r : capabilities["routes"])
    if (is_text(r, "kind") && r["kind"].get<std::string>() == kind && is_text(r, "path") &&
        r["path"].get<std::string>() == path && is_text(r, "method") &&
        text::iequals_ascii(r["method"].get<std::string>(), method))
      return true;
  return false;
}

bool id_chars_ok(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

Json list_failure(const char* code, const std::string& error) {
  return Json{{"ok", false}, {"offered", true}, {"code", code}, {"error", error}, {"computers", Json::array()}};
}

Json write_failure(const char* code, const std::string& error, std::optional<bool> sent) {
  Json j{{"ok", false}, {"code", code}, {"error", error}};
  if (sent) j["sent"] = *sent;
  return j;
}

}  // namespace

bool is_local_read_contract(const Json& answer) {
  return is_text(answer, "contract") && answer["contract"].get<std::string>() == kLocalReadContract;
}

std::optional<Json> read_cloud_computer(const Json& e) {
  if (!is_text(e, "id") || !is_text(e, "name") || !is_text(e, "state")) return std::nullopt;
  Json c{{"id", e["id"]}, {"name", e["name"]}, {"state", e["state"]}};
  if (is_text(e, "role")) c["role"] = e["role"];
  if (is_text(e, "stop_reason")) c["stop_reason"] = e["stop_reason"];
  if (e.contains("scope") && e["scope"].is_object())
    c["scope"] = Json{{"kind", text_or_null(e["scope"], "kind")}, {"team", text_or_null(e["scope"], "team")}};
  if (e.contains("price") && e["price"].is_object())
    if (Json p = money(e["price"], "usd_per_hour"); !p.is_null()) c["price"] = Json{{"usd_per_hour", p}};
  if (e.contains("balance") && e["balance"].is_object()) {
    const Json& b = e["balance"];
    c["balance"] = Json{{"usd", money(b, "usd")},
                        {"state", text_or_null(b, "state")},
                        {"free_hours_left", money(b, "free_hours_left")},
                        {"usd_per_hour", money(b, "usd_per_hour")}};
  }
  return c;
}

Json collect_cloud_computers(const Json& entries) {
  Json out = Json::array();
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    if (out.size() >= kMaxComputers) break;
    if (auto c = read_cloud_computer(e)) out.push_back(std::move(*c));
  }
  return out;
}

bool offers_computer_write(const Json& capabilities, std::string_view path) {
  return has_route(capabilities, kAckKind, path, "POST");
}

Json computers_not_offered() { return Json{{"ok", true}, {"offered", false}, {"computers", Json::array()}}; }

Json computers_answer(const Json& capabilities, const std::optional<std::string>& text) {
  if (!text) return list_failure("no_answer", "Ondrel did not answer. Try again in a moment.");
  Json answer;
  auto doc = json_object_in_output(*text);
  if (!doc || !is_local_read_contract(*doc)) {
    answer = list_failure("internal", kUnreadable);
  } else if (auto err = cli_error_from_answer(*doc)) {
    answer = list_failure("", err->message);
    answer["code"] = err->code;
  } else if (!is_text(*doc, "kind") || (*doc)["kind"].get<std::string>() != kReadKind) {
    answer = computers_not_offered();
  } else {
    bool available = doc->contains("available") && (*doc)["available"].is_boolean() && (*doc)["available"].get<bool>();
    answer = Json{{"ok", true},
                  {"offered", true},
                  {"available", available},
                  {"computers", collect_cloud_computers(doc->contains("computers") ? (*doc)["computers"] : Json())}};
  }
  answer["verbs"] = Json{{"create", offers_computer_write(capabilities, kListPath)},
                         {"start", offers_computer_write(capabilities, kStartPath)},
                         {"stop", offers_computer_write(capabilities, kStopPath)}};
  return answer;
}

Json list_cloud_computers() {
  auto handle = connect_service(false);
  if (!handle) return Json{{"ok", false}, {"offered", false}, {"code", "no_service"}, {"computers", Json::array()}};
  if (!has_route(handle->capabilities, kReadKind, kListPath, "GET")) return computers_not_offered();
  auto got = service_get(kReadKind, std::nullopt, {}, kPostReadLimit);
  std::optional<std::string> text;
  if (got.kind == GetOutcome::Kind::Answered) text = got.answer.text;
  return computers_answer(handle->capabilities, text);
}

bool valid_computer_name(std::string_view name) {
  if (name.empty() || name.size() > 31 || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::variant<ComputerWriteRequest, std::string> computer_write_request(const ComputerWriteArgs& a) {
  if (!id_chars_ok(a.request_id, 8, 64)) return std::string("The request id is not valid.");
  if (a.action != "stop" && a.action != "start" && a.action != "create") return std::string("Unknown action.");
  ComputerWriteRequest r;
  r.body = Json{{"request_id", a.request_id}};
  if (a.action == "create") {
    std::string role;
    std::optional<std::string> name = a.name;
    if (!a.role || *a.role == "general") {
      role = "general";
      if (!name) return std::string(kNameRule);
    } else if (*a.role == "tamber_host") {
      role = "tamber_host";
      if (!name) name = "tamber-host";
    } else {
      return std::string("Unknown role.");
    }
    if (!valid_computer_name(*name)) return std::string(kNameRule);
    r.path_template = kListPath;
    r.body["name"] = *name;
    r.body["role"] = role;
  } else {
    if (!a.id || !id_chars_ok(*a.id, 1, 64)) return std::string("The computer's id is not valid.");
    r.path_template = a.action == "start" ? kStartPath : kStopPath;
    r.id = a.id;
  }
  if (a.yes) r.body["yes"] = true;
  return r;
}

Json read_billing_terms(const Json& s) {
  auto basis_of = [&](const char* key) -> Json {
    if (is_text(s, key)) {
      std::string v = s[key].get<std::string>();
      if (v == "free" || v == "billed") return v;
    }
    return Json();
  };
  Json basis = basis_of("basis");
  if (basis.is_null()) basis = basis_of("billing");
  Json topup = s.is_object() && s.contains("topup_usd") ? money(s, "topup_usd") : money(s, "balance_usd");
  return Json{{"basis", basis},
              {"usd_per_hour", money(s, "usd_per_hour")},
              {"free_hours_left", money(s, "free_hours_left")},
              {"topup_usd", topup},
              {"topup_state", text_or_null(s, "topup_state")}};
}

Json read_computer_ack(std::string_view text) {
  auto doc = json_object_in_output(text);
  if (!doc || !is_local_read_contract(*doc)) return write_failure("internal", kUnreadable, true);
  if (auto err = cli_error_from_answer(*doc)) {
    const Json* details = nullptr;
    if (doc->contains("error") && (*doc)["error"].is_object() && (*doc)["error"].contains("details") &&
        (*doc)["error"]["details"].is_object())
      details = &(*doc)["error"]["details"];
    std::string code = err->code == "confirmation_required" && !details ? "needs_person" : err->code;
    Json j{{"ok", false}, {"code", code}, {"error", err->message}};
    if (details) j["terms"] = read_billing_terms(*details);
    return j;
  }
  if (!is_text(*doc, "kind") || (*doc)["kind"].get<std::string>() != kAckKind)
    return write_failure("internal", kUnreadable, true);
  const Json& d = *doc;
  return Json{{"ok", true},
              {"action", text_or_null(d, "action")},
              {"id", text_or_null(d, "id")},
              {"name", text_or_null(d, "name")},
              {"state", text_or_null(d, "state")},
              {"billing",
               d.contains("billing") && d["billing"].is_object() ? read_billing_terms(d["billing"]) : Json()}};
}

Json write_cloud_computer(const ComputerWriteArgs& args) {
  auto req = computer_write_request(args);
  if (auto* refusal = std::get_if<std::string>(&req)) return write_failure("invalid_argument", *refusal, false);
  const auto& r = std::get<ComputerWriteRequest>(req);
  auto reply = r.id ? service_post_kind_template(kAckKind, r.path_template, *r.id, r.body)
                    : service_post_kind_path(kAckKind, r.path_template, r.body);
  switch (reply.kind) {
    case ServiceReply::Kind::None:
      return Json{{"ok", false},
                  {"code", "not_offered"},
                  {"sent", false},
                  {"error", "This Ondrel cannot do this yet. It comes with an Ondrel update."}};
    case ServiceReply::Kind::Failed:
      return Json{{"ok", false},
                  {"code", "unknown"},
                  {"sent", true},
                  {"error", "Ondrel did not answer (" + reply.message +
                                "). It may have been done: check the list before you start it again."}};
    case ServiceReply::Kind::Answered: break;
  }
  return read_computer_ack(reply.answer.text);
}

}  // namespace ondrel

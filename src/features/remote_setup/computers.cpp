#include "features/remote_setup/computers.hpp"

#include <cmath>

#include "base/process.hpp"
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

// A finite number not below zero, as a floating-point number; else none.
std::optional<double> amount(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number()) return std::nullopt;
  double v = o[key].get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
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
    if (!text::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::string> text_of(const Json& o, const char* key) {
  if (!is_text(o, key)) return std::nullopt;
  return o[key].get<std::string>();
}

ComputersAnswer list_failure(std::string code, std::string error) {
  ComputersAnswer a;
  a.offered = true;
  a.code = std::move(code);
  a.error = std::move(error);
  return a;
}

ComputersAnswer not_offered_record() {
  ComputersAnswer a;
  a.ok = true;
  return a;
}

ComputerRefusal write_failure(std::string code, std::string error, std::optional<bool> sent) {
  return {{}, std::move(code), std::move(error), sent, std::nullopt};
}

}  // namespace

bool is_local_read_contract(const Json& answer) {
  return is_text(answer, "contract") && answer["contract"].get<std::string>() == kLocalReadContract;
}

std::optional<CloudComputer> cloud_computer_record(const Json& e) {
  if (!is_text(e, "id") || !is_text(e, "name") || !is_text(e, "state")) return std::nullopt;
  CloudComputer c{*text_of(e, "id"), *text_of(e, "name"), *text_of(e, "state")};
  c.role = text_of(e, "role");
  c.stop_reason = text_of(e, "stop_reason");
  if (e.contains("scope") && e["scope"].is_object())
    c.scope = {text_of(e["scope"], "kind"), text_of(e["scope"], "team")};
  if (e.contains("price") && e["price"].is_object())
    if (auto p = amount(e["price"], "usd_per_hour")) c.price = ComputerPrice{*p};
  if (e.contains("balance") && e["balance"].is_object()) {
    const Json& b = e["balance"];
    c.balance = {amount(b, "usd"), text_of(b, "state"), amount(b, "free_hours_left"), amount(b, "usd_per_hour")};
  }
  return c;
}

std::optional<Json> read_cloud_computer(const Json& e) {
  auto c = cloud_computer_record(e);
  if (!c) return std::nullopt;
  return write_record(*c);
}

bool offers_computer_write(const Json& capabilities, std::string_view path) {
  return has_route(capabilities, kAckKind, path, "POST");
}

Json computers_not_offered() { return write_record(not_offered_record()); }

ComputersAnswer computers_record(const Json& capabilities, const std::optional<std::string>& text) {
  if (!text) return list_failure("no_answer", "Ondrel did not answer. Try again in a moment.");
  ComputersAnswer answer;
  auto doc = json_object_in_output(*text);
  if (!doc || !is_local_read_contract(*doc)) {
    answer = list_failure("internal", kUnreadable);
  } else if (auto err = cli_error_from_answer(*doc)) {
    answer = list_failure(err->code, err->message);
  } else if (!is_text(*doc, "kind") || (*doc)["kind"].get<std::string>() != kReadKind) {
    answer = not_offered_record();
  } else {
    answer.ok = answer.offered = true;
    answer.available = doc->contains("available") && (*doc)["available"].is_boolean() &&
                       (*doc)["available"].get<bool>();
    const Json entries = doc->contains("computers") ? (*doc)["computers"] : Json();
    if (entries.is_array())
      for (const auto& e : entries) {
        if (answer.computers.size() >= kMaxComputers) break;
        if (auto c = cloud_computer_record(e)) answer.computers.push_back(std::move(*c));
      }
  }
  answer.verbs = {offers_computer_write(capabilities, kListPath), offers_computer_write(capabilities, kStartPath),
                  offers_computer_write(capabilities, kStopPath)};
  return answer;
}

Json computers_answer(const Json& capabilities, const std::optional<std::string>& text) {
  return write_record(computers_record(capabilities, text));
}

ComputersAnswer list_cloud_computers_record() {
  auto handle = connect_service(false);
  if (!handle) {
    ComputersAnswer a;
    a.code = "no_service";
    return a;
  }
  if (!has_route(handle->capabilities, kReadKind, kListPath, "GET")) return not_offered_record();
  auto got = service_get(kReadKind, std::nullopt, {}, kPostReadLimit);
  // A reply that is not the service's answer (no JSON, another contract) is
  // passed on as well: it is reported as unreadable, not as no reply.
  std::optional<std::string> text;
  if (got.kind == GetOutcome::Kind::Answered) text = got.answer.text;
  else if (got.kind == GetOutcome::Kind::Refused) text = process::utf8_lossy(got.body);
  return computers_record(handle->capabilities, text);
}

Json list_cloud_computers() { return write_record(list_cloud_computers_record()); }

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

BillingTerms billing_terms(const Json& s) {
  auto basis_of = [&](const char* key) -> std::optional<BillingBasis> {
    auto v = text_of(s, key);
    if (v == "free") return BillingBasis::free;
    if (v == "billed") return BillingBasis::billed;
    return std::nullopt;
  };
  auto basis = basis_of("basis");
  if (!basis) basis = basis_of("billing");
  auto topup = s.is_object() && s.contains("topup_usd") ? amount(s, "topup_usd") : amount(s, "balance_usd");
  return {basis, amount(s, "usd_per_hour"), amount(s, "free_hours_left"), topup, text_of(s, "topup_state")};
}

Json read_billing_terms(const Json& s) { return write_record(billing_terms(s)); }

std::variant<ComputerAck, ComputerRefusal> computer_ack(std::string_view text) {
  auto doc = json_object_in_output(text);
  if (!doc || !is_local_read_contract(*doc)) return write_failure("internal", kUnreadable, true);
  if (auto err = cli_error_from_answer(*doc)) {
    const Json* details = nullptr;
    if (doc->contains("error") && (*doc)["error"].is_object() && (*doc)["error"].contains("details") &&
        (*doc)["error"]["details"].is_object())
      details = &(*doc)["error"]["details"];
    std::string code = err->code == "confirmation_required" && !details ? "needs_person" : err->code;
    ComputerRefusal r = write_failure(std::move(code), err->message, std::nullopt);
    if (details) r.terms = billing_terms(*details);
    return r;
  }
  if (!is_text(*doc, "kind") || (*doc)["kind"].get<std::string>() != kAckKind)
    return write_failure("internal", kUnreadable, true);
  const Json& d = *doc;
  ComputerAck ack{{}, text_of(d, "action"), text_of(d, "id"), text_of(d, "name"), text_of(d, "state"), std::nullopt};
  if (d.contains("billing") && d["billing"].is_object()) ack.billing = billing_terms(d["billing"]);
  return ack;
}

Json read_computer_ack(std::string_view text) { return write_record(computer_ack(text)); }

ComputerWriteAnswer write_cloud_computer_record(const ComputerWriteArgs& args) {
  auto req = computer_write_request(args);
  if (auto* refusal = std::get_if<std::string>(&req)) return write_failure("invalid_argument", *refusal, false);
  const auto& r = std::get<ComputerWriteRequest>(req);
  auto reply = r.id ? service_post_kind_template(kAckKind, r.path_template, *r.id, r.body)
                    : service_post_kind_path(kAckKind, r.path_template, r.body);
  switch (reply.kind) {
    case ServiceReply::Kind::None:
      return ComputerNotDone{
          {}, "not_offered", false, "This Ondrel cannot do this yet. It comes with a Ondrel update."};
    case ServiceReply::Kind::Failed:
      return ComputerNotDone{{},
                             "unknown",
                             true,
                             "Ondrel did not answer (" + reply.message +
                                 "). It may have been done: check the list before you start it again."};
    case ServiceReply::Kind::Answered: break;
  }
  return std::visit([](auto&& one) -> ComputerWriteAnswer { return std::move(one); }, computer_ack(reply.answer.text));
}

Json write_cloud_computer(const ComputerWriteArgs& args) { return write_record(write_cloud_computer_record(args)); }

}  // namespace ondrel

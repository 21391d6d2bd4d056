/*
 * Reads the exchange audit in steps: the capabilities must offer it, the tool is run for JSON, and
 * what it printed is sorted into entries or a refusal. Failures on the way end in the codes
 * not_offered, unavailable or unreadable. The sorting is kept apart from the run and depends only
 * on the document and the exit result.
 */
#include "features/cloud_runs/exchange_audit.hpp"

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::cloud_runs {

namespace {

constexpr size_t kAuditCap = 4u << 20;

}  // namespace

ServiceRefusal audit_code_only(const char* code) { return ServiceRefusal{.code = code, .error = ""}; }

// Either sign is enough: the kind named in a kinds array, or an audit verb found under
// cloud.exchange.
bool audit_offered(const std::optional<Json>& capabilities) {
  if (!capabilities || !capabilities->is_object()) return false;
  if (auto k = capabilities->find("kinds"); k != capabilities->end() && k->is_array())
    for (const auto& v : *k)
      if (v == Json("cloud.exchange.audit")) return true;
  return cli_verb_via(*capabilities, "cloud.exchange", "audit").has_value();
}

AuditAnswer exchange_audit_answer(const std::optional<Json>& value, bool success) {
  if (!value) return audit_code_only("unavailable");
  const Json& v = *value;
  Json kind = v.is_object() ? v.value("kind", Json()) : Json();
  // Looked at before success, so a tool that prints its error and exits with a failure still has
  // its own refusal passed on.
  if (kind == Json("error")) return service_refusal(v, "");
  // Indexing a const document needs the key to exist, hence contains comes first. A missing total
  // is passed on as null.
  if (success && kind == Json("cloud.exchange.audit") && v.contains("entries") && v["entries"].is_array())
    return AuditEntries{.total = v.value("total", Json()), .entries = v["entries"].get<std::vector<Json>>()};
  return audit_code_only("unreadable");
}

AuditAnswer exchange_audit_read() {
  if (!audit_offered(read_ondrel_capabilities())) return audit_code_only("not_offered");
  auto answer = run_ondrel_json({"cloud", "exchange", "audit", "--json"}, std::chrono::seconds(20), kAuditCap);
  if (!answer) return exchange_audit_answer(std::nullopt, false);
  return exchange_audit_answer(answer->value, answer->ok);
}

}  // namespace ondrel::cloud_runs

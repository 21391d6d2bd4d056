#include "features/cloud_runs/exchange_audit.hpp"

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::cloud_runs {

namespace {

constexpr size_t kAuditCap = 4u << 20;

Json code_only(const char* code) { return Json{{"ok", false}, {"code", code}, {"error", ""}}; }

}  // namespace

bool audit_offered(const std::optional<Json>& capabilities) {
  if (!capabilities || !capabilities->is_object()) return false;
  if (auto k = capabilities->find("kinds"); k != capabilities->end() && k->is_array())
    for (const auto& v : *k)
      if (v == Json("cloud.exchange.audit")) return true;
  return cli_verb_via(*capabilities, "cloud.exchange", "audit").has_value();
}

Json exchange_audit_answer(const std::optional<Json>& value, bool success) {
  if (!value) return code_only("unavailable");
  const Json& v = *value;
  Json kind = v.is_object() ? v.value("kind", Json()) : Json();
  if (kind == Json("error")) return parse_service_error(v, "");
  if (success && kind == Json("cloud.exchange.audit") && v.contains("entries") && v["entries"].is_array())
    return Json{{"ok", true}, {"total", v.value("total", Json())}, {"entries", v["entries"]}};
  return code_only("unreadable");
}

Json exchange_audit_read() {
  if (!audit_offered(read_ondrel_capabilities())) return code_only("not_offered");
  auto answer = run_ondrel_json({"cloud", "exchange", "audit", "--json"}, std::chrono::seconds(20), kAuditCap);
  if (!answer) return exchange_audit_answer(std::nullopt, false);
  return exchange_audit_answer(answer->value, answer->ok);
}

}  // namespace ondrel::cloud_runs

/*
 * Turns the answer of the "cloud.models.catalog" route into one fixed JSON shape and keeps it in a
 * process-wide slot. A cached read goes through fetch_models_catalog and catalog_from_body into
 * the slot; whatever fails in those two ends in the same "not offered" object, so callers test
 * flags instead of handling errors. The launch check at the end takes its reader as a function
 * pointer and works on that same object.
 */
#include "features/access/models_catalog.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "features/access/cloud_answers.hpp"
#include "features/access/json_cache_slot.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"

namespace ondrel {

namespace {

JsonCacheSlot g_catalog_slot;

void drop_catalog_of(uint64_t ended) { g_catalog_slot.clear_for(ended); }

// Only the JSON boolean true counts: a missing key, null or the string "true" gives false.
bool is_true(const Json& o, const char* key) { return o.is_object() && o.value(key, Json()) == Json(true); }

}  // namespace

Json catalog_not_offered() {
  return Json{{"ok", true},         {"offered", false},
              {"verified", false},  {"subscription", false},
              {"gateway", false},   {"paths", Json{{"claude", false}, {"openai", false}}},
              {"document", nullptr}};
}

Json catalog_from_body(std::string_view body) {
  auto doc = json_object_in_output(body);
  if (!doc) return catalog_not_offered();
  if (doc->value("contract", Json()) != Json("local-read/1")) return catalog_not_offered();
  if (cli_error_from_answer(*doc)) return catalog_not_offered();
  if (doc->value("kind", Json()) != Json("cloud.models.catalog")) return catalog_not_offered();
  auto cat = doc->find("catalog");
  if (cat == doc->end() || !cat->is_object()) return catalog_not_offered();
  bool claude = false, openai = false;
  if (auto p = cat->find("gateway_paths"); p != cat->end() && p->is_array())
    for (const auto& e : *p) {
      // One matching entry is enough, so order, duplicates and unknown entries make no difference.
      claude = claude || e == Json("anthropic-messages");
      openai = openai || e == Json("openai-chat");
    }
  // Only an explicit false closes both paths. When "verified" is missing the paths stay as listed,
  // although the "verified" flag in the answer is then false.
  if (doc->value("verified", Json()) == Json(false)) claude = openai = false;
  bool gateway = false;
  if (auto g = doc->find("gateway_base_url"); g != doc->end() && g->is_string()) {
    const std::string& u = g->get_ref<const std::string&>();
    gateway = u.size() > 8 && u.starts_with("https://") && !has_unicode_space(u);
  }
  return Json{{"ok", true},
              {"offered", true},
              {"verified", is_true(*doc, "verified")},
              {"subscription", is_true(*doc, "models_subscription")},
              {"gateway", gateway},
              {"paths", Json{{"claude", claude}, {"openai", openai}}},
              {"document", *cat}};
}

Json fetch_models_catalog() {
  GetOutcome got = service_get("cloud.models.catalog", std::nullopt, {}, std::chrono::seconds(25));
  if (got.kind != GetOutcome::Kind::Answered || !got.answer.ok) return catalog_not_offered();
  return catalog_from_body(got.answer.text);
}

Json read_models_catalog(bool force) {
  on_account_change(AccountCache::models_catalog, drop_catalog_of);
  return read_through_slot(
      g_catalog_slot, force, fetch_models_catalog, [](const Json&) { return true; }, catalog_not_offered(),
      account_generation);
}

ModelsCatalog models_catalog_answer(bool force) {
  // Every answer the cache holds is built here in this shape.
  auto read = read_record<ModelsCatalog>(read_models_catalog(force));
  // A record that does not read falls back to the defaults: nothing offered, both paths closed.
  return read ? std::move(*read) : ModelsCatalog{};
}

void clear_catalog_cache() { g_catalog_slot.clear(); }

}  // namespace ondrel

namespace ondrel {

CatalogLaunchCheck catalog_launch_check(const CatalogLaunchInput& in, Json (*read)(bool)) {
  CatalogLaunchCheck out{nullptr, false};
  // When no input needs the catalog it stays null and the path test below ends the check, so a
  // false model_ok can also mean that nothing was looked up.
  if (in.balance || in.model_from_catalog || in.role_wants_catalog) out.catalog = read(false);
  const bool claude_path = out.catalog.is_object() && out.catalog.contains("paths") &&
                           out.catalog["paths"].value("claude", Json()) == Json(true);
  if (!claude_path) return out;
  // With the Claude path open, a model that need not come from the catalog passes whatever its id
  // is.
  out.model_ok = in.model_from_catalog ? is_model_offered(out.catalog, in.model) : true;
  return out;
}

}  // namespace ondrel

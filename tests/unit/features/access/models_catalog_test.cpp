/*
 * Runs the model catalog's rules on hand-built values first, then its cached read against a
 * simulated service. Small builders make a host, a model entry and a whole answer, and their last
 * argument overwrites defaults key by key, so a case states just what differs. The cache test is
 * one sequence over process-wide state: it clears the cache, reads, changes the service's scenario
 * and reads again, so its steps depend on their order.
 */
#include "features/access/models_catalog.hpp"

#include <gtest/gtest.h>

#include "features/cloud/account_scope.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

// An empty `upstream` leaves `upstream_model` out altogether, while an empty `country` is still
// written, which gives `no-country` below its blank field.
Json host(const std::string& upstream = "", const std::string& country = "DE") {
  Json h{{"provider", "hostco"}, {"host_country", country}};
  if (!upstream.empty()) h["upstream_model"] = upstream;
  return h;
}
Json model(const std::string& id, const Json& extra = Json::object()) {
  Json m{{"id", id}, {"display_name", "Model"}, {"vendor", "Mistral"}, {"status", "available"}, {"hosts", {host()}}};
  // An extra key replaces the default value whole: a case that passes `hosts` loses the default
  // host and does not add to it.
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// A first-party name has to stand as a word: `Anthropic, PBC` is caught and `anthropical` is not,
// and a leading `o` counts when a digit follows (`o1`, not `ox`). An open `gpt-oss` id passes
// until one of its hosts names an excluded upstream model, as `gpt-4o-mini` does here.
TEST(CatalogRules, FirstPartyModelsAreExcluded) {
  struct Case {
    Json entry;
    bool excluded;
  } cases[] = {
      {model("m1", {{"vendor", "Anthropic, PBC"}}), true},
      {model("m1", {{"vendor", "anthropical"}}), false},
      {model("m1", {{"vendor", "OPENAI"}}), true},
      {model("openai/gpt-4o"), true},
      {model("my/org/gpt-4o"), false},
      {model("o3-mini"), true},
      {model("o1"), true},
      {model("o"), false},
      {model("ox"), false},
      {model("claude"), true},
      {model("m1", {{"display_name", "my/org/gpt-4o"}}), true},
      {model("m1", {{"display_name", "Not ChatGPT"}}), true},
      {model("m1", {{"display_name", "gptx"}}), false},
      {model("m1", {{"display_name", "my_gpt"}}), false},
      {model("m1", {{"hosts", {host("claude-3-haiku")}}}), true},
      {model("gpt-oss-120b", {{"hosts", {host("gpt-oss-120b"), host("openai/gpt-oss-120b")}}}), false},
      {model("gpt-oss-120b", {{"hosts", {host("gpt-oss-120b"), host("gpt-4o-mini")}}}), true},
      {model("gpt-oss-120b"), false},
      // White space is Unicode's (U+0085 in, a byte-order mark out), read
      // by character, and lower case is the full mapping, as the page has it.
      {model("o3\u0085mini"), true},
      {model("\uFEFFgpt-4o"), false},
      {model("m1", {{"vendor", "\uFEFFOpenAI"}}), false},
      {model("a\u0085gpt-oss-1", {{"vendor", "OpenAI"}}), false},
      {model("\u00C5gpt-oss-1", {{"vendor", "OpenAI"}}), true},
      {model("m1", {{"display_name", "\u212Agpt"}}), false},
      {model("m1", {{"display_name", "gpt\u0130"}}), false},
      {model("m1", {{"display_name", "CLAUDE"}}), true},
  };
  // U+212A, the Kelvin sign, lowers to a plain k, so that display name reads `kgpt` and has no
  // `gpt` word. U+0130 lowers to an i with a combining dot, so `gpt` runs on into a letter there.
  for (const auto& c : cases) EXPECT_EQ(is_catalog_model_excluded(c.entry), c.excluded) << c.entry.dump();
}

Json answer(const Json& models, const Json& flags = Json::object()) {
  Json a{{"ok", true},
         {"offered", true},
         {"verified", true},
         {"subscription", true},
         {"gateway", true},
         {"paths", {{"claude", true}, {"openai", false}}},
         {"document", {{"schema", "ondrel.cloud.model-catalog/v1"}, {"models", models}}}};
  for (const auto& [k, v] : flags.items()) a[k] = v;
  return a;
}

TEST(CatalogRules, OfferedModels) {
  Json models = Json::array({model("qwen-coder"), model("no-country", {{"hosts", {host("", "")}}}),
                             model("dup", {{"status", "preview"}}), model("dup"),
                             model("gpt-oss-120b", {{"hosts", {host("gpt-oss-120b")}}}),
                             model("spaced", {{"status", " available\u0085"}})});
  Json a = answer(models);
  // The asked id is trimmed and then compared with its case kept, so `Qwen-Coder` finds nothing.
  EXPECT_TRUE(is_model_offered(a, "  qwen-coder "));
  EXPECT_FALSE(is_model_offered(a, "Qwen-Coder"));
  EXPECT_FALSE(is_model_offered(a, "no-country"));
  // A preview entry collects nothing: the available one after it counts.
  EXPECT_TRUE(is_model_offered(a, "dup"));
  EXPECT_TRUE(is_model_offered(a, "gpt-oss-120b"));
  EXPECT_TRUE(is_model_offered(a, "spaced"));
  EXPECT_FALSE(is_model_offered(a, ""));
  // The document still lists the model; the missing subscription alone withdraws it.
  EXPECT_FALSE(is_model_offered(answer(models, {{"subscription", false}}), "qwen-coder"));
}

TEST(CatalogAnswer, FromTheServiceAnswer) {
  Json body{{"contract", "local-read/1"},
            {"kind", "cloud.models.catalog"},
            {"catalog", {{"gateway_paths", {"anthropic-messages", 7}}}},
            {"models_subscription", true},
            {"gateway_base_url", "https://x"}};
  Json a = catalog_from_body(body.dump());
  EXPECT_EQ(a["offered"], true);
  // A missing `verified` is reported as false and yet leaves the Claude path open, as the checks
  // below show. An explicit false closes that path.
  EXPECT_EQ(a["verified"], false);
  EXPECT_EQ(a["subscription"], true);
  EXPECT_EQ(a["gateway"], true);
  EXPECT_EQ(a["paths"], Json({{"claude", true}, {"openai", false}}));
  body["verified"] = false;
  EXPECT_EQ(catalog_from_body(body.dump())["paths"]["claude"], false);
  for (const char* url : {"https://", "http://gw.example", "https://gw example"}) {
    body["gateway_base_url"] = url;
    EXPECT_EQ(catalog_from_body(body.dump())["gateway"], false) << url;
  }
  body["contract"] = "local-read/2";
  EXPECT_EQ(catalog_from_body(body.dump()), catalog_not_offered());
}

TEST(CatalogAnswer, CachedForAMinuteAndForcedOnRequest) {
  testing::StandinWorld w;
  clear_catalog_cache();
  w.scenario({{"routes", Json::array()}});
  EXPECT_EQ(read_models_catalog(false), catalog_not_offered());
  EXPECT_EQ(read_models_catalog(false), catalog_not_offered());
  const size_t looks = w.requests("GET", "/v1/local/capabilities");
  EXPECT_GE(looks, 1u);

  Json catalog{{"contract", "local-read/1"},
               {"kind", "cloud.models.catalog"},
               {"verified", true},
               {"models_subscription", true},
               {"catalog", {{"gateway_paths", {"anthropic-messages"}}}}};
  w.scenario(
      {{"routes",
        Json::array({{{"kind", "cloud.models.catalog"}, {"method", "GET"}, {"path", "/v1/local/models/catalog"}}})},
       {"route_bodies", {{"cloud.models.catalog", {{"body", catalog.dump()}}}}}});
  // This makes the client look at the service's routes afresh but leaves the catalog's own cache
  // alone, so the unforced read below still gives the old answer.
  testing::reset_client_caches();
  EXPECT_EQ(read_models_catalog(false), catalog_not_offered());  // still the cached answer
  EXPECT_EQ(w.requests("GET", "/v1/local/models/catalog"), 0u);
  EXPECT_EQ(read_models_catalog(true)["paths"]["claude"], true);
  EXPECT_EQ(w.requests("GET", "/v1/local/models/catalog"), 1u);
  // The command answers the kept document as it is, catalog and all.
  EXPECT_EQ(record_text(models_catalog_answer(false)), read_models_catalog(false).dump());
  EXPECT_EQ(record_text(ModelsCatalog{}), catalog_not_offered().dump());

  // The launch check: the Claude path is open, and a model that must come
  // from the catalog must be offered by it.
  CatalogLaunchInput in;
  in.balance = true;
  EXPECT_TRUE(catalog_launch_check(in).model_ok);
  in.model_from_catalog = true;
  in.model = "not-in-catalog";
  // The kept document holds no models, so a name that must come from it fails. The request count
  // below stays at 1: the check used the cached answer.
  EXPECT_FALSE(catalog_launch_check(in).model_ok);
  EXPECT_EQ(w.requests("GET", "/v1/local/models/catalog"), 1u);
  EXPECT_TRUE(catalog_launch_check(CatalogLaunchInput{}).catalog.is_null());
}

}  // namespace
}  // namespace ondrel

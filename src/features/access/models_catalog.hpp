// The team cloud's model catalog: which models of its own it offers to this
// desktop and through which gateway paths, reduced to a small answer and
// kept for a minute per cloud account; and the rules that pick the usable
// models out of the catalog document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/model_catalog.hpp"
#include "records/record.hpp"

namespace ondrel {

// Which gateway paths the catalog opens.
struct CatalogPaths {
  bool claude = false;
  bool openai = false;

  static constexpr std::string_view record_name = "CatalogPaths";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("claude", &CatalogPaths::claude), required("openai", &CatalogPaths::openai)};
  }
};
// The catalog answer; `document` is the service's catalog as it sent it
// (null when none was offered).
struct ModelsCatalog {
  Always<true> ok;
  bool offered = false;
  bool verified = false;
  bool subscription = false;
  bool gateway = false;
  CatalogPaths paths;
  Json document;

  static constexpr std::string_view record_name = "ModelsCatalog";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using M = ModelsCatalog;
    return std::tuple{required("ok", &M::ok),
                      required("offered", &M::offered),
                      required("verified", &M::verified),
                      required("subscription", &M::subscription),
                      required("gateway", &M::gateway),
                      required("paths", &M::paths),
                      required("document", &M::document)};
  }
};

Json catalog_not_offered();
// The catalog answer for a service body.
Json catalog_from_body(std::string_view body);
// Service route "cloud.models.catalog" only (no command-line fallback). Blocking.
Json fetch_models_catalog();
// The cached read; a call with `force` always fetches. Blocking.
Json read_models_catalog(bool force);
// The command's answer: the cached read as its record.
ModelsCatalog models_catalog_answer(bool force);
void clear_catalog_cache();

}  // namespace ondrel

namespace ondrel {

// What the launch check of a Claude Code session needs to know.
struct CatalogLaunchInput {
  bool balance = false;             // the session runs on the Ondrel balance
  bool model_from_catalog = false;  // its model must be a catalog model
  std::string model;                // the model id, empty when none
  bool role_wants_catalog = false;  // its role's source is Ondrel or unset, with a model
};
struct CatalogLaunchCheck {
  Json catalog;  // null when none was read
  bool model_ok = false;
};
// Reads the catalog (not forced) when any input needs it and checks the
// model: the Claude gateway path must be open, and a model that must come
// from the catalog must be offered.
CatalogLaunchCheck catalog_launch_check(const CatalogLaunchInput& in, Json (*read)(bool) = read_models_catalog);

}  // namespace ondrel

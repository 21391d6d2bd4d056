// The team cloud's model catalog: which models of its own it offers to this
// desktop and through which gateway paths, reduced to a small answer and
// kept for a minute per cloud account; and the rules that pick the usable
// models out of the catalog document.
#pragma once

#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

Json catalog_not_offered();
// The catalog answer for a service body.
Json catalog_from_body(std::string_view body);
// Service route "cloud.models.catalog" only (no command-line fallback). Blocking.
Json fetch_models_catalog();
// The cached read; a call with `force` always fetches. Blocking.
Json read_models_catalog(bool force);
void clear_catalog_cache();

// First-party models of Anthropic and OpenAI, except the open-weight ones.
bool is_catalog_model_excluded(const Json& entry);
// Whether `name` (trimmed) is the id of a usable model of the catalog answer.
bool is_model_offered(const Json& catalog, std::string_view name);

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

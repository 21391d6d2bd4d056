// Which models the team cloud's catalog answer offers: the rules read the
// catalog document alone, so the model-access feature that fetches it and
// the launch that refuses a role's model read it alike.
#pragma once

#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// First-party models of Anthropic and OpenAI, except the open-weight ones.
bool is_catalog_model_excluded(const Json& entry);
// Whether `name` (trimmed) is the id of a usable model of the catalog answer.
bool is_model_offered(const Json& catalog, std::string_view name);

}  // namespace ondrel

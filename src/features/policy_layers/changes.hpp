// Changes of the project and personal policy layers, checked against the
// layers as they are now before anything is sent: the Cloud layer and the
// security defaults are not changed here, a change names the revision it was
// read at, and no rule may loosen what a layer above keeps out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "features/context/routed.hpp"

namespace ondrel::policy_layers {

struct ChangeRequest {
  std::string cwd, level, expected_revision, op;
  Json rule;
};

bool valid_rule_name(std::string_view name);
// The sentence for a match that is not a plain relative pattern, or none.
std::optional<std::string> check_rule_match(std::string_view match);
Json cloud_rule_origin(const Json& layers);

// Checks a change against a freshly read layers document: a sentence to
// reject with, a refusal answer, or nothing when it may be sent.
std::variant<std::monostate, std::string, Json> check_policy_change(const ChangeRequest& req, const Json& layers);
// Adds the hint about a Cloud rule without a fixed folder to a refusal.
void add_any_folder_hint(Json& answer, const Json& layers);
// The command line that submits the change.
std::string policy_change_line(const ChangeRequest& req);

// The command `policy_change`: the change answer, or a sentence.
std::expected<Json, std::string> change_policy_rule(const ChangeRequest& req);
// The command `policy_history`: a route answer.
context::RouteRead policy_history(const std::string& folder);

}  // namespace ondrel::policy_layers

// The intelligence views' reads: one reading call of the companion tool's
// code, knowledge and provider tools (a fixed list of tool and action pairs
// that only read, each tool given only its own argument keys), what the
// tool and its daemon offer, and the policy and provider lists.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/context/routed.hpp"
#include "records/record.hpp"

namespace ondrel::intel {

// The arguments sent for a reading call (with the project folder added
// where the tool takes it), or the sentence that refuses the call.
std::expected<Json, std::string> read_call_arguments(const std::string& tool, const Json& args,
                                                     const std::string& folder);
// A reading call's answer: the tool's text, and its JSON object when the
// text is one (else null).
struct IntelRead {
  Always<true> ok;
  std::string text;
  Json json;

  static constexpr std::string_view record_name = "IntelRead";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &IntelRead::ok), field("text", &IntelRead::text), field("json", &IntelRead::json)};
  }
};

// The answer, or one sentence.
std::expected<IntelRead, std::string> intel_read_body(const std::string& folder, const std::string& tool,
                                                      const Json& args);

// What is offered: whether the tool or its daemon is there, the daemon's
// version and tool names, the route of each knowledge action (an object of
// action names, empty without the tool) and which lists and checks are
// offered.
struct IntelCaps {
  bool service = false;
  bool local_read = false;
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> tools;
  Json knowledge;
  bool policies = false;
  bool policy_layers = false;
  bool providers = false;
  bool provider_check = false;

  static constexpr std::string_view record_name = "IntelCaps";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using C = IntelCaps;
    return std::tuple{field("service", &C::service),
                      field("local_read", &C::local_read),
                      field("version", &C::version),
                      field("tools", &C::tools),
                      field("knowledge", &C::knowledge),
                      field("policies", &C::policies),
                      field("policy_layers", &C::policy_layers),
                      field("providers", &C::providers),
                      field("provider_check", &C::provider_check)};
  }
};

// `program_found` tells whether the companion tool is installed (asked only
// without a daemon document).
IntelCaps intel_caps_from(const std::optional<Json>& capabilities, bool program_found);
IntelCaps intel_caps_body();
// Never fails.
context::RouteRead intel_policies_body(const std::string& folder);
context::RouteRead intel_providers_body(const std::string& folder);

// The policy the daemon enforces on sessions: whether it is installed (as
// the daemon said it), or not known.
struct EnforcedPolicy {
  Always<true> available;
  Json installed;

  static constexpr std::string_view record_name = "EnforcedPolicy";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("available", &EnforcedPolicy::available), field("installed", &EnforcedPolicy::installed)};
  }
};
struct NoEnforcedPolicy {
  Always<false> available;

  static constexpr std::string_view record_name = "NoEnforcedPolicy";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("available", &NoEnforcedPolicy::available)}; }
};
std::variant<EnforcedPolicy, NoEnforcedPolicy> intel_enforced_policy_body();

}  // namespace ondrel::intel

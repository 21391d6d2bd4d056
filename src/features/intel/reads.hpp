// The intelligence views' reads: one reading call of the companion tool's
// code, knowledge and provider tools (a fixed list of tool and action pairs
// that only read, each tool given only its own argument keys), what the
// tool and its daemon offer, and the policy and provider lists.
#pragma once

#include <expected>
#include <string>

#include "base/json_read.hpp"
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

// What is offered: {service, local_read, version, tools, knowledge,
// policies, policy_layers, providers, provider_check}. `program_found`
// tells whether the companion tool is installed (asked only without a
// daemon document).
Json intel_caps_from(const std::optional<Json>& capabilities, bool program_found);
Json intel_caps_body();
// {available, why?, code?, doc?}; never fails.
Json intel_policies_body(const std::string& folder);
Json intel_providers_body(const std::string& folder);
// A project's providers on a host, listed by the companion tool there in the
// project's folder; the same answer.
Json intel_providers_on_host(const std::string& host, const std::string& folder);
// {available: true, installed} or {available: false}.
Json intel_enforced_policy_body();

}  // namespace ondrel::intel

// New settings for one of the four providers the app connects (GitHub,
// GitLab, Jira, Postgres): checked strictly, tested by the companion tool,
// and kept by it only when the test connects. Values reach the tool only on
// a child's standard input and never appear in a command line; a secret one
// (a token, a database address) is not shown in a sentence either.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::intel {

using SettingPair = std::pair<std::string, std::string>;

struct ProviderSettings {
  std::string text;                  // "NAME=value\n" per given value, in order
  std::vector<std::string> clears;   // optional settings given empty
  std::vector<std::string> secrets;  // the secret values given, to keep out of sentences
};

std::expected<ProviderSettings, std::string> provider_settings(const std::string& id,
                                                               const std::vector<SettingPair>& pairs);

// Whether the settings were stored (only after the tool's check connected),
// with that check as the tool printed it.
struct ProviderConnected {
  bool stored = false;
  Json check;

  static constexpr std::string_view record_name = "ProviderConnected";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("stored", &ProviderConnected::stored), field("check", &ProviderConnected::check)};
  }
};

// The answer, or one sentence.
std::expected<ProviderConnected, std::string> intel_provider_connect_body(const std::string& folder,
                                                                          const std::string& id,
                                                                          const std::vector<SettingPair>& pairs);

// Every one of `values` in `text` written as "[withheld]".
std::string withhold_values(std::string text, const std::vector<std::string>& values);

}  // namespace ondrel::intel

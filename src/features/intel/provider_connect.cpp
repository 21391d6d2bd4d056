/*
 * Turns the given name and value pairs into lines for the tool's standard input, has the tool test
 * them, and stores them only if the test connects. Optional settings given empty are removed after
 * the rest are saved, and a failed removal takes the new ones back. Text from the tool passes
 * through withhold_values before it goes into an error sentence.
 */
#include "features/intel/provider_connect.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/intel/calls.hpp"

namespace ondrel::intel {

namespace {

struct Setting {
  std::string_view provider, name;
  bool may_be_empty;
  bool secret;  // a token, or an address that holds a password
};
// The table is the whole list of what can be set: a provider or name not found here is refused.
// may_be_empty decides whether an empty value clears the setting or is an error.
constexpr std::array<Setting, 9> kSettings{{
    {"github", "GITHUB_TOKEN", false, true},
    {"github", "GITHUB_API_URL", true, false},
    {"gitlab", "GITLAB_TOKEN", false, true},
    {"gitlab", "GITLAB_HOST", true, false},
    {"jira", "JIRA_URL", false, false},
    {"jira", "JIRA_EMAIL", false, false},
    {"jira", "JIRA_TOKEN", false, true},
    {"jira", "JIRA_PROJECT", true, false},
    {"postgres", "DATABASE_URL", false, true},
}};
constexpr size_t kValueLimit = 4096;
// Given to each tool run on its own. One connect makes up to four runs: check, set, remove and the
// undo.
constexpr auto kRunLimit = std::chrono::seconds(40);

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::string withhold_values(std::string t, const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  // Longer values first, so a value inside another is not left half shown.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : sorted) {
    if (v.empty()) continue;
    // The search resumes 10 characters on, the length of "[withheld]". Without that step a value
    // such as "held" would be found inside its own replacement and the loop would not end.
    for (size_t at = t.find(v); at != std::string::npos; at = t.find(v, at + 10)) t.replace(at, v.size(), "[withheld]");
  }
  return t;
}

std::expected<ProviderSettings, std::string> provider_settings(const std::string& id,
                                                               const std::vector<SettingPair>& pairs) {
  if (std::none_of(kSettings.begin(), kSettings.end(), [&](const Setting& s) { return s.provider == id; }))
    return std::unexpected(id + " is not connected from the app.");
  if (pairs.empty()) return std::unexpected("No setting to save.");
  ProviderSettings out;
  // A name given twice is refused, so each setting has one value and cannot be both set and
  // cleared.
  std::vector<std::string> seen;
  for (const auto& [name, raw] : pairs) {
    auto setting = std::find_if(kSettings.begin(), kSettings.end(),
                                [&](const Setting& s) { return s.provider == id && s.name == name; });
    if (setting == kSettings.end() || std::find(seen.begin(), seen.end(), name) != seen.end())
      return std::unexpected("Not a setting of " + id + ".");
    seen.push_back(name);
    std::string value(text::trim(raw));
    if (value.empty()) {
      if (!setting->may_be_empty) return std::unexpected(name + " is empty.");
      // For github, a token of " abc " and an empty GITHUB_API_URL give the text
      // "GITHUB_TOKEN=abc\n", the secret "abc" and the clear GITHUB_API_URL.
      out.clears.push_back(name);
      continue;
    }
    // The one-line rule also guards the format: a line break inside a value would start another
    // NAME=value line.
    if (!one_line_text(value, kValueLimit))
      return std::unexpected(name + " must be one line of at most " + std::to_string(kValueLimit) + " characters.");
    out.text += name + "=" + value + "\n";
    if (setting->secret) out.secrets.push_back(value);
  }
  // Clears alone are not enough; at least one setting must carry a value.
  if (out.text.empty()) return std::unexpected("No setting to save.");
  return out;
}

std::expected<ProviderConnected, std::string> intel_provider_connect_body(const std::string& folder,
                                                                          const std::string& id,
                                                                          const std::vector<SettingPair>& pairs) {
  if (!is_folder(folder)) return std::unexpected("The project folder is missing.");
  auto settings = TRY(provider_settings(id, pairs));
  auto hide = [&](std::string t) { return withhold_values(std::move(t), settings.secrets); };
  // Secrets are withheld before the text is cut, so no cut leaves a part of one.
  auto failure_of = [&](const CliOutput& run) {
    return cli_failure_text(hide(is_blank(run.stderr_bytes) ? run.stdout_bytes : run.stderr_bytes));
  };

  auto caps = service_document();
  if (!caps || !capability_offers_cli(*caps, "provider", "check"))
    return std::unexpected("Ondrel on this computer cannot connect sources yet.");

  auto check = run_ondrel_cli({"provider", "check", id, "--json", "--stdin"}, folder, settings.text, kRunLimit);
  if (!check) return std::unexpected(hide(check.error().sentence));
  auto answer = parse_json_lines(check->stdout_bytes);
  // Read without writing: the answer is passed on as the tool gave it.
  auto member = [&](const char* key) -> const Json* {
    if (!answer || !answer->is_object()) return nullptr;
    auto it = answer->find(key);
    return it == answer->end() ? nullptr : &*it;
  };
  const Json* connected = member("connected");
  const Json* provider = member("provider");
  // The reply must hold a boolean connected. If it names a provider as text, that must be the one
  // asked for; a reply without a provider is accepted.
  const bool accepted = connected && connected->is_boolean() &&
                        (!provider || !provider->is_string() || *provider == Json(id));
  if (!accepted) return std::unexpected(failure_of(*check));
  // A test that does not connect is a normal answer with stored false. Nothing has been saved at
  // this point.
  if (!connected->get<bool>()) return ProviderConnected{false, *answer};

  auto saved = run_ondrel_cli({"provider", "credentials", "set"}, folder, settings.text, kRunLimit);
  if (!saved) return std::unexpected(hide(saved.error().sentence));
  if (!saved->success) return std::unexpected("Ondrel did not save the settings: " + failure_of(*saved));
  if (!settings.clears.empty()) {
    std::vector<std::string> args{"provider", "credentials", "remove"};
    args.insert(args.end(), settings.clears.begin(), settings.clears.end());
    auto cleared = run_ondrel_cli(args, folder, std::nullopt, kRunLimit);
    if (!cleared || !cleared->success) {
      // Not connected after all: the names just set are taken back (their
      // earlier values are not the app's to bring back).
      std::vector<std::string> undo{"provider", "credentials", "remove"};
      // Cutting at the first "=" gives back the name even when the value holds one too:
      // "GITHUB_TOKEN=a=b" yields GITHUB_TOKEN.
      for (auto line : text::lines(settings.text))
        if (!line.empty()) undo.emplace_back(line.substr(0, line.find('=')));
      (void)run_ondrel_cli(undo, folder, std::nullopt, kRunLimit);
      return std::unexpected("Not connected: the old address could not be cleared.");
    }
  }
  return ProviderConnected{true, *answer};
}

}  // namespace ondrel::intel

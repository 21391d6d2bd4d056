#include "features/companion/client/cli_tools.hpp"

#include <algorithm>

#include "features/companion/setup/version.hpp"

namespace ondrel {

namespace {

process::Command with_login_env(const std::string& tool, const std::vector<std::string>& args,
                                const std::vector<EnvPair>& login_env) {
  process::Command cmd = process::Command::argv(tool, args);
  for (const auto& [k, v] : login_env) cmd.env(k, v);
  return cmd;
}

}  // namespace

process::Command ondrel_cli_child_env(const std::string& tool, const std::vector<std::string>& args,
                                      const std::string& folder, const std::vector<EnvPair>& login_env) {
  process::Command cmd = with_login_env(tool, args, login_env);
  // An enrolment token in the person's environment is only for enrolling.
  std::erase_if(cmd.set_env, [](const auto& p) { return p.first == "ONDREL_CLOUD_ENROLLMENT_TOKEN"; });
  cmd.unset("ONDREL_CLOUD_ENROLLMENT_TOKEN");
  cmd.env("NO_COLOR", "1").env("ONDREL_LOG", "error").env("RUST_LOG", "error").env("ONDREL_NO_BROWSER", "1");
  cmd.in(folder);
  return cmd;
}

std::optional<std::string> cli_version_text(const std::string& tool, const std::vector<EnvPair>& login_env) {
  VersionCheck check = ondrel_cli_version_check(with_login_env(tool, {"--version"}, login_env));
  if (check.kind != VersionCheck::Kind::Found) return std::nullopt;
  return check.text;
}

std::vector<std::string> accept_args_for_version_line(const std::optional<std::string>& line) {
  if (!line) return {};
  auto v = version_in_text(*line);
  if (!v || *v < VersionTriple{3, 12, 17}) return {};
  return {"--accept-runtime"};
}

std::vector<std::string> runtime_accept_args(const std::string& tool, const std::vector<EnvPair>& login_env) {
  return accept_args_for_version_line(cli_version_text(tool, login_env));
}

}  // namespace ondrel

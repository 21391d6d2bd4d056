#include "features/signin/enrolment.hpp"

#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/companion/client/cli_tools.hpp"
#include "features/companion/client/companion_run.hpp"
#include "features/companion/client/program.hpp"
#include "features/device_keys/chat_key.hpp"

namespace ondrel::signin {

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

EnrolRun enroll_managed_device(const process::Command& cmd, std::string_view token, std::chrono::nanoseconds limit) {
  auto run = run_ondrel_with_input(cmd, std::string(token), std::chrono::ceil<std::chrono::milliseconds>(limit),
                                   "[token]");
  if (!run) return std::move(run.error());
  return EnrolEnd{run->success, std::move(run->output)};
}

process::Command enroll_command(const std::string& tool, const EnvList& env, const std::string& folder) {
  process::Command cmd = process::Command::argv(tool, {"cloud", "connect", "--enrollment-token-stdin"});
  for (const auto& [k, v] : env) cmd.env(k, v);
  std::erase_if(cmd.set_env, [](const auto& p) { return p.first == "ONDREL_CLOUD_ENROLLMENT_TOKEN"; });
  cmd.unset("ONDREL_CLOUD_ENROLLMENT_TOKEN");
  cmd.env("NO_COLOR", "1");
  cmd.in(folder);
  return cmd;
}

std::string terminal_text(std::string_view in) {
  std::string s(in);
  replace_all(s, "\r\n", "\n");
  replace_all(s, "\n", "\r\n");
  if (!s.ends_with("\r\n")) s += "\r\n";
  return s + "\r\n";
}

EnrolSetup enrol_setup() {
  EnrolSetup s;
  s.tool = locate_ondrel_program();
  if (LoginEnv login = login_shell_env())
    for (const auto& [k, v] : *login) s.env.emplace_back(k, v);
  return s;
}

std::optional<std::string> enroll_device_with(const std::string& folder, const EnrolSetup& setup,
                                              const std::function<void(std::string_view)>& notice) {
  auto token = enrollment_token_from_file(setup.enrollment);
  if (!token) return std::nullopt;
  if (!setup.tool) return terminal_text("Ondrel is not installed yet, so this device signs in through the browser.\n");
  if (notice) notice(kEnrolNotice);
  process::Command cmd = enroll_command(*setup.tool, setup.env, folder);
  for (auto& a : runtime_accept_args(*setup.tool, setup.env)) cmd.args.push_back(a);
  EnrolRun run = enroll_managed_device(cmd, *token, setup.limit);
  std::string message;
  if (const auto* reason = std::get_if<std::string>(&run)) {
    message = "The enrollment did not finish (" + *reason + "); this device signs in through the browser instead.\n";
  } else if (const auto& end = std::get<EnrolEnd>(run); end.accepted) {
    device_keys::unmark_all_key_bounds();
    message = "Enrolled this device in your organization's Ondrel team.\n" + end.output;
  } else {
    message = "The enrollment token was not accepted; this device signs in through the browser instead.\n" + end.output;
  }
  replace_all(message, *token, "[token]");
  return terminal_text(message);
}

std::optional<std::string> enroll_device(const std::string& folder,
                                         const std::function<void(std::string_view)>& to_terminal) {
  // No token, no work: the file is read before the tool is looked for.
  if (!enrollment_token_from_file()) return std::nullopt;
  return enroll_device_with(folder, enrol_setup(), to_terminal);
}

std::optional<std::string> enroll_device_quiet(const std::string& folder) { return enroll_device(folder, {}); }

}  // namespace ondrel::signin

/*
 * Turns the text that "ssh -G" prints into an SshResolved and fills in what that text cannot say.
 * ssh_config_check runs the program through ssh_dash_g, whose arguments pass through
 * openssh_command, and hands the output to target_settings, which parses it and adds the host
 * fallback and the alias test. A run that was stopped or cut ends this chain with its sentence
 * before anything is parsed.
 */
#include "features/remote_setup/ssh_settings.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/ssh_config_hosts.hpp"

namespace ondrel {

Json SshResolved::to_json() const { return write_record(*this); }

SshResolved read_ssh_settings(std::string_view output) {
  SshResolved r;
  std::string textual = text::utf8_lossy(output);
  std::string_view rest = textual;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline: rest then becomes empty and ends the loop. Without that
    // case npos + 1 would wrap to 0 and the same line would be read for ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string value(sp == std::string_view::npos ? std::string_view() : text::trim(line.substr(sp + 1)));
    // A repeated key overwrites the earlier value, except identityfile, which adds to the list in
    // printed order. Unknown keys are passed over.
    if (key == "hostname") r.hostname = value;
    else if (key == "user") r.user = value;
    else if (key == "forwardagent") r.forward_agent = value == "yes";
    else if (key == "identityfile") r.identity_files.push_back(expand_home(value));
    else if (key == "port") r.port = read_port_number(value).value_or(22);
  }
  return r;
}

process::Command openssh_command(std::vector<std::string> args) {
  std::vector<std::string> all;
  if (auto config = ssh_config_file()) all = {"-F", *config};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return process::Command::argv(ssh_program(), std::move(all));
}

std::expected<std::string, std::string> ssh_dash_g(const std::string& dest, std::optional<uint16_t> port) {
  std::vector<std::string> args;
  if (port) args = {"-p", std::to_string(*port)};
  args.push_back("-G");
  args.push_back(dest);
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(10);
  auto r = process::run(openssh_command(std::move(args)), opts);
  // An ssh that cannot be started tells nothing and reads as no settings;
  // one stopped at its limit, or cut for its size, is not had whole.
  if (!r) return std::string();
  // The time limit is tested first, so a run that was both stopped and cut reports the limit.
  if (r->timed_out) return std::unexpected(std::string(kSshDashGUnfinished));
  if (r->out_truncated) return std::unexpected(std::string(kSshDashGTooLong));
  return r->out;
}

std::vector<std::string> configured_host_aliases() {
  std::vector<std::string> names;
  // A file the application was told to use replaces the machine's own list completely, even when
  // it yields no alias.
  if (auto config = ssh_config_file()) {
    for (auto& h : read_ssh_config_hosts(*config, setup_home_dir().value_or("")).hosts) names.push_back(h.alias);
    return names;
  }
  for (auto& h : machine_ssh_hosts(setup_home_dir().value_or("")).hosts) names.push_back(h.alias);
  return names;
}

SshResolved target_settings(const SetupTarget& target, std::string_view dash_g_output) {
  SshResolved r = read_ssh_settings(dash_g_output);
  if (r.hostname.empty()) r.hostname = target.host;
  if (!target.user) {
    auto aliases = configured_host_aliases();
    r.in_config = std::find(aliases.begin(), aliases.end(), target.host) != aliases.end();
  }
  return r;
}

std::expected<SshResolved, std::string> ssh_config_check(const SetupTarget& target) {
  auto out = ssh_dash_g(target.dest, target.port);
  if (!out) return std::unexpected(out.error());
  return target_settings(target, *out);
}

}  // namespace ondrel

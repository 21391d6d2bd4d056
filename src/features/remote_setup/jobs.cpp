/*
 * Runs a script on a host through ssh as a set-up job. remote_host_script_job checks the host
 * name, puts a short preamble before the script, and passes the ssh command, the input and three
 * callbacks to setup_run_with_progress. The preamble prints the remote shell's pid;
 * end_host_session takes such a pid to end everything in that shell's session.
 */
#include "features/remote_setup/jobs.hpp"

#include "base/places.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace {

// Ends every process of the session that `remote_pid` leads on the host.
void end_host_session(const std::string& host, uint32_t remote_pid) {
  // ps turns the pid into its session id, which is what pkill -s takes. If the process is already
  // gone, s stays empty and nothing is signalled.
  std::string pid = std::to_string(remote_pid);
  (void)run_host_bash(host,
                      "s=$(ps -o sid= -p " + pid +
                          " 2>/dev/null | tr -d ' '); "
                          "if [ -n \"$s\" ] && [ \"$s\" -gt 1 ]; then pkill -TERM -s \"$s\"; fi; true\n",
                      std::chrono::seconds(10));
}

}  // namespace

std::expected<SetupJobOutput, Failure> remote_host_script_job(const SetupEmitter& emit, const std::string& host,
                                                              const std::string& job, const std::string& script,
                                                              std::chrono::seconds limit) {
  if (!is_valid_host_name(host)) return std::unexpected(Failure(ErrorCode::invalid_argument, "invalid host"));
  process::Command cmd = ssh_command(host);
  cmd.args.insert(cmd.args.end(), {"-T", host, "--", "bash", "-s"});
  // bash reads this from standard input in order: stderr is merged and the pid line printed before
  // the script's first command runs.
  std::string input = path_prelude() + "\nexec 2>&1\necho \"@@pid $$\"\n" + script;
  SetupJobHost on_host;
  on_host.host = host;
  on_host.start_failure = [](const std::string& error) { return explain_spawn_error("ssh", error); };
  on_host.login_failure = [host](const std::string& err_text) { return explain_ssh_error(host, err_text); };
  on_host.end_session = [host](uint32_t remote_pid) { end_host_session(host, remote_pid); };
  return setup_run_with_progress(emit, std::move(on_host), job, std::move(cmd), std::move(input), limit);
}

}  // namespace ondrel

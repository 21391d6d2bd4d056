#include "features/host_hygiene/forwarding.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/host_hygiene/host_files.hpp"
#include "features/host_hygiene/janitor.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/state_files.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel::host_hygiene {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_forward_mu;

const std::string kRunDir = "\"$HOME\"/'.local/share/reror-oradod/run'";

bool on_cloud_host() {
  const char* v = std::getenv("ONDREL_CLOUD_HOST");
  return v && text::trim(v) == "1";
}

// ssh with the given arguments appended, all streams on the null device;
// whether it ran and ended with status 0.
bool ssh_quiet(const std::string& host, std::vector<std::string> extra) {
  auto cmd = ssh_command(host);
  for (auto& a : extra) cmd.args.push_back(std::move(a));
  process::RunOptions opts;
  opts.capture_stdout = false;
  opts.capture_stderr = false;
  opts.time_limit = 30s;
  auto run = process::run(cmd, opts);
  return run && run->success();
}

struct MasterStart {
  bool started = false;  // the program could be started
  Failure start_error;
  bool ok = false;
};

// Starts the shared connection in the background ("-f -N"); its standard
// error goes into the log file, which the master keeps after it detaches.
MasterStart start_master(const std::string& host, int log_fd) {
  auto cmd = ssh_command(host);
  for (const char* a : {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-f", "-N"}) cmd.args.emplace_back(a);
  cmd.args.push_back(host);
  process::DetachedOptions detached;
  detached.stderr_fd = log_fd;
  auto spawned = process::spawn_detached(cmd, detached);
  MasterStart out;
  if (!spawned) {
    out.start_error = spawned.error();
    return out;
  }
  const pid_t pid = *spawned;
  out.started = true;
  // The connect time-out in ssh's options bounds the wait; this is only a
  // last guard against a server that never finishes the login.
  const auto until = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (true) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return out;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return out;
    }
    std::this_thread::sleep_for(20ms);
  }
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// The host's home folder from the preparation script, or the failure.
std::expected<std::string, std::string> prepare_run_folder(const std::string& host) {
  std::string s = "set -e\numask 077\n";
  s += "mkdir -p " + kRunDir + "\n";
  s += "chmod 700 \"$HOME\"/'.local/share/reror-oradod' " + kRunDir + "\n";
  s += "rm -f " + kRunDir + "/app.sock\n";
  s += "echo \"$HOME\"\n";
  auto ran = TRY(sentence_only(run_host_bash(host, s, 20s)));
  std::string out = text::utf8_lossy(ran.out);
  auto lines = lines_of(out);
  std::string home = lines.empty() ? std::string() : std::string(text::trim(lines.back()));
  if (!ran.success || home.empty() || home.front() != '/')
    return std::unexpected(host + ": the private folder for the channel could not be prepared (" +
                           std::string(text::trim(ran.err)) + ")");
  return home;
}

}  // namespace

std::vector<RunFile> run_files(std::string_view run_dir, const ForwardTokens& tokens) {
  const std::string sock = std::string(run_dir) + "/app.sock";
  auto curl = [&](const char* route, const std::string& token) {
    return "unix-socket = \"" + sock + "\"\nurl = \"http://localhost/" + route + "/" + token + "\"\n";
  };
  return {{"hook.curl", curl("hook", tokens.channel)},
          {"permit.curl", curl("permit", tokens.channel)},
          {"overlap.curl", curl("overlap", tokens.channel)},
          {"mcp.token", tokens.mcp},
          {"agent.token", tokens.agent},
          {"bridge.py", std::string(kBridgePy)}};
}

int parse_channel_answer(std::string_view out, std::string_view identity) {
  size_t at = out.rfind("@@rc ");
  if (at == std::string_view::npos) return 3;
  std::string_view rest = text::trim(out.substr(at + 5));
  std::string_view digits = rest;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto value = parse_unsigned<uint32_t>(digits);
  if (digits.empty() || (!digits.empty() && digits.front() == '+') || !value ||
      *value > (negative ? 2147483648u : 2147483647u))
    return 3;
  if (*value != 0) return (!negative && *value == 28) ? 3 : 2;
  std::string_view answer = text::trim(out.substr(0, at));
  if (answer == identity) return 0;
  if (answer.size() >= 12 && answer.starts_with("cloud-host:")) return 1;
  return 2;
}

int channel_state(const std::string& host) {
  std::string s = "s=" + kRunDir + "/app.sock\n";
  s += "if [ ! -S \"$s\" ]; then echo; echo \"@@rc 7\"; exit 0; fi\n";
  s += "curl -s -m 3 --unix-socket \"$s\" http://localhost/cloud-ping\n";
  s += "rc=$?\necho\necho \"@@rc $rc\"\n";
  auto ran = run_host_bash(host, s, 8s);
  if (!ran) return 3;
  return parse_channel_answer(text::utf8_lossy(ran->out), ping_identity());
}

bool channel_answers(const std::string& host) {
  auto ran = run_host_bash(host, "curl -s -m 3 --unix-socket " + kRunDir + "/app.sock http://localhost/cloud-ping\n",
                           8s);
  return ran && text::trim(text::utf8_lossy(ran->out)) == ping_identity();
}

ForwardTokens app_forward_tokens(std::string_view hook_token, std::string_view agent_token) {
  return {host_hook_token(), std::string(hook_token), std::string(agent_token)};
}

std::optional<std::string> hygiene_host_forward(const std::string& host, uint16_t port, const ForwardTokens& tokens) {
  {
    std::lock_guard lk(g_forward_mu);
    if (!is_valid_host_name(host)) return "invalid host";
    const fs::path data_dir = remote_data_dir();
    const bool prepared = is_forwarded_host(host);
    auto hosted_list = data_dir.empty() ? std::vector<std::string>{} : read_remote_hosted(data_dir);
    const bool hosted = std::find(hosted_list.begin(), hosted_list.end(), host) != hosted_list.end();
    const bool on_cloud = on_cloud_host();

    bool done = false;
    if (ssh_quiet(host, {"-O", "check", host})) {
      if (prepared && (channel_answers(host) || channel_answers(host))) done = true;
      if (!done && hosted) {
        int st = channel_state(host);
        if (!on_cloud && (st == 1 || st == 3)) done = true;
      }
      if (!done) close_host_master(host);
    }
    if (!done) {
      forget_master_check(host);
      const fs::path log_path = ensure_ssh_control_dir(host).parent_path() / "log";
      UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!log) return std::string(std::strerror(errno));
      auto master = start_master(host, log.get());
      if (!master.started) return explain_spawn_failure("ssh", master.start_error).sentence;
      if (!master.ok) {
        auto text = read_file_bounded(log_path, 1 << 20);
        std::string err = text && *text ? text::utf8_lossy(**text) : std::string();
        return explain_ssh_error(host, text::trim(err));
      }
      int st = channel_state(host);
      if ((!on_cloud && st == 1) || (st == 3 && hosted)) {
        if (!data_dir.empty()) update_remote_hosted(data_dir, host, true);
        done = true;
      } else if (!data_dir.empty()) {
        update_remote_hosted(data_dir, host, false);
      }
    }
    if (!done) {
      auto home = prepare_run_folder(host);
      if (!home) return home.error();
      const std::string run_dir = *home + "/.local/share/reror-oradod/run";
      auto cmd = ssh_command(host);
      for (std::string a : {std::string("-O"), std::string("forward"), std::string("-R"),
                            run_dir + "/app.sock:127.0.0.1:" + std::to_string(port), host})
        cmd.args.push_back(std::move(a));
      process::RunOptions opts;
      opts.time_limit = 30s;
      auto fwd = process::run(cmd, opts);
      if (!fwd) return explain_spawn_failure("ssh", fwd.error()).sentence;
      if (fwd->timed_out) return host + " did not answer within 30 s";
      if (!channel_answers(host))
        return host + ": the channel to the app does not answer (" +
               std::string(text::trim(text::utf8_lossy(fwd->err))) + ").";
      HostFileList files;
      for (auto& f : run_files(run_dir, tokens)) files.emplace_back(std::move(f.name), std::move(f.content));
      if (auto w = host_write_file_b64(host, run_dir, files); !w) return w.error();
      add_forwarded_host(host);
    }
  }
  settle_host_pending_ends(host, live_session_set());
  return std::nullopt;
}

}  // namespace ondrel::host_hygiene

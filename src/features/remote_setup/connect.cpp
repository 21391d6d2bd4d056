/*
 * Runs one ssh login to a typed target and turns what ssh prints into a kind and a sentence.
 * run_connection_test parses the target, asks for the effective settings, runs the login, then
 * passes its text through read_ssh_debug and classify_connection. Because the verdict is read from
 * that text, run_test_login also reports a failed start or a missed time limit as text in the same
 * string. A target that does not parse, or settings that cannot be had, end the test before any
 * login.
 */
#include "features/remote_setup/connect.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counted from the start of run_connection_test, so time spent on the settings check comes off the
// login. The "20 s" that run_test_login adds to its text repeats this number and must change with
// it.
constexpr auto kTestLimit = std::chrono::seconds(20);
constexpr auto kPollEvery = std::chrono::milliseconds(20);

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a last
// empty line; empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // This has to come before the step forward: npos + 1 wraps to 0 and the loop would start over
    // on the same text.
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return lines;
}

// The error_code overload makes a missing or unreadable path a plain false instead of an
// exception.
bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct SshRunOutcome {
  std::string text;
  bool exited_ok = false;
};

// The login itself: batch mode, strict host keys, no shared connection, no
// agent or X11 forwarding, no terminal; ended at the test's time limit.
SshRunOutcome run_test_login(const SetupTarget& target, Clock::time_point start, std::chrono::seconds connect_limit) {
  // The offered keys and allowed methods that read_ssh_debug looks for are debug lines, so they
  // need -v. Turning connection sharing off forces a fresh login; one through an existing master
  // connection would show neither. Strict checking makes an unknown host key fail instead of being
  // added.
  std::vector<std::string> args{"-v",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "StrictHostKeyChecking=yes",
                                "-o",
                                "ControlMaster=no",
                                "-o",
                                "ControlPath=none",
                                "-o",
                                "ConnectTimeout=" + std::to_string(connect_limit.count()),
                                "-o",
                                "NumberOfPasswordPrompts=0",
                                "-a",
                                "-x",
                                "-T"};
  // Without a typed port no -p is passed, which leaves the choice to ssh's own configuration.
  if (target.port) {
    args.push_back("-p");
    args.push_back(std::to_string(*target.port));
  }
  // The remote command is `true`, which exits with 0, so exit code 0 means that the login itself
  // worked.
  args.insert(args.end(), {target.dest, "--", "true"});
  SshRunOutcome outcome;
  auto child = process::spawn(openssh_command(std::move(args)), process::Stdio::Null, process::Stdio::Null,
                              process::Stdio::Pipe);
  if (!child) {
    // The sentence takes the place of ssh's output and goes through the same classification as
    // real output.
    outcome.text = explain_spawn_failure("ssh", child.error()).sentence;
    return outcome;
  }
  // Standard error is read in the same loop that watches ssh, so the whole
  // test stays within its bound even while something ssh started keeps the
  // pipe open after ssh itself ended.
  std::string err;
  UniqueFd pipe = std::move(child->stderr_pipe());
  auto read_some = [&](int wait_ms) {
    pollfd p{pipe.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return ready == 0;
    char buf[8192];
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) err.append(buf, static_cast<size_t>(n));
    // End of file or a lasting read error closes the pipe, and the loops below take a closed pipe
    // as the end of output. EINTR and EAGAIN leave it open.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pipe.reset();
    return n > 0;
  };
  std::optional<process::ExitStatus> status;
  bool ended = false;
  while (true) {
    if (!ended) {
      // Three answers are possible: a status, no status yet, or an error. An error is handled like
      // the time limit: the process group is killed and ssh is waited for.
      auto st = child->try_wait();
      if (st && *st) {
        status = *st;
        ended = true;
      } else if (!st || Clock::now() - start >= kTestLimit) {
        child->kill_group(SIGKILL);
        // An ssh that ended by itself just before the kill keeps its exit.
        if (auto last = child->wait(); last.exited) status = last;
        ended = true;
      }
    }
    // The end of ssh alone does not stop the loop, since its last lines may still be in the pipe,
    // and those usually hold the reason for a failure.
    if (ended && (!pipe || Clock::now() - start >= kTestLimit)) break;
    // The wait for output is also the pause between two looks at ssh, so its exit is noticed
    // within about 20 ms even when it prints nothing.
    if (pipe) read_some(static_cast<int>(kPollEvery.count()));
    else std::this_thread::sleep_for(kPollEvery);
  }
  // What is already in the pipe at the bound is taken too.
  while (pipe && read_some(0)) {
  }
  outcome.text = process::utf8_lossy(err);
  outcome.exited_ok = status && status->exited && status->code == 0;
  // classify_connection looks for "did not answer within" and answers "timeout", so the two
  // wordings must stay in step. The newline keeps the phrase apart from a half-printed last line.
  if (!status || !status->exited) outcome.text += "\ndid not answer within 20 s";
  return outcome;
}

}  // namespace

Json Diagnosis::to_json() const { return write_record(*this); }

Json ConnectResult::to_json() const { return write_record(*this); }

SshDebugReading read_ssh_debug(std::string_view text) {
  SshDebugReading r;
  auto lines = split_lines(text);
  for (auto line : lines) {
    static constexpr std::string_view kOffer = "Offering public key: ";
    static constexpr std::string_view kMethods = "Authentications that can continue: ";
    // The key is the text up to the first blank: "Offering public key: /home/u/.ssh/id_rsa RSA
    // SHA256:..." gives "/home/u/.ssh/id_rsa". A key offered twice keeps its first place.
    if (size_t at = line.find(kOffer); at != std::string_view::npos) {
      std::string_view rest = text::trim_start(line.substr(at + kOffer.size()));
      std::string key(rest.substr(0, rest.find_first_of(" \t")));
      if (!key.empty() && std::find(r.offered.begin(), r.offered.end(), key) == r.offered.end())
        r.offered.push_back(std::move(key));
    }
    if (size_t at = line.find(kMethods); at != std::string_view::npos) {
      // The server can send its list several times during a login. Clearing keeps the latest one,
      // which says what it would still accept at the end.
      r.methods.clear();
      std::string_view rest = text::trim(line.substr(at + kMethods.size()));
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = text::trim(rest.substr(0, comma));
        if (!piece.empty()) r.methods.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  std::vector<std::string_view> kept;
  // Collected from the end so that the last six lines win; the second loop turns them back into
  // printed order.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 6; ++it)
    if (!it->starts_with("debug1:") && !text::trim(*it).empty()) kept.push_back(*it);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!r.detail.empty()) r.detail += "\n";
    r.detail += *it;
  }
  return r;
}

// The first match wins, so the order of the checks is part of the result: specific causes stand
// before the general phrases that ssh prints along with them.
std::pair<std::string, std::string> classify_connection(bool exited_ok, std::string_view raw,
                                                        const SshDebugReading& reading, const std::string& host) {
  // The text is compared in lower case, so each phrase searched for below must be written in lower
  // case too.
  const std::string t = text::ascii_lower(raw);
  auto has = [&](std::string_view s) { return contains(t, s); };
  auto method = [&](std::string_view m) {
    return std::find(reading.methods.begin(), reading.methods.end(), m) != reading.methods.end();
  };
  const std::string unknown = "This computer has never seen " + host +
                              " before. Check its fingerprint once, then the app trusts it.";
  const std::string second_factor =
      host +
      " asks for a second factor on every login. The app connects without prompts, so this user needs key-only "
      "login.";
  // Success is decided before any phrase is searched, because the debug output of a good login can
  // also contain words such as "partial success".
  if (exited_ok) return {"ok", "Connected to " + host + "."};
  // For a changed key ssh prints "Host key verification failed" as well. Tested after that phrase,
  // a changed key would be reported as merely unknown.
  if (has("remote host identification has changed") || (has("host key for") && has("has changed")))
    return {"hostkey_changed", "The host key of " + host +
                                   " changed since you last connected. That happens when a server is reinstalled — "
                                   "or when someone is in between. The app will not override it."};
  if (has("host key verification failed") || has("no matching host key")) return {"hostkey_unknown", unknown};
  if (has("is known for") && has("no ")) return {"hostkey_unknown", unknown};
  if (has("could not resolve hostname") || has("name or service not known") || has("nodename nor servname"))
    return {"dns", host + " is not a name this computer can find. Check the spelling, or type user@address."};
  if (has("connection refused"))
    return {"refused", host +
                           " is there, but nothing answers on its SSH port. Is the SSH server running, and is it the "
                           "right port?"};
  if (has("timed out") || has("no route to host") || has("network is unreachable") || has("did not answer within"))
    return {"timeout", host + " does not answer. A firewall, a VPN that is off, or the wrong address."};
  if (has("partial success")) return {"two_factor", second_factor};
  // "Server accepts key" is a debug line, so it is found in the raw text and not in
  // reading.detail. An accepted key without a login, on a server that lists keyboard-interactive,
  // points to a further step.
  if (method("keyboard-interactive") && has("server accepts key")) return {"two_factor", second_factor};
  // An empty method list proves nothing and is passed over. On "permission denied", methods
  // {password} give password_only; {publickey, password} give no_key when no key was offered and
  // key_refused when one was.
  if (has("permission denied") && !reading.methods.empty() && !method("publickey"))
    return {"password_only", host +
                                 " only accepts passwords for this user. Allow key login, then authorise your key "
                                 "with your password once."};
  if (has("permission denied") && reading.offered.empty())
    return {"no_key", "This computer has no SSH key to offer. Create one — it stays on this computer."};
  if (has("permission denied") || has("too many authentication failures"))
    return {"key_refused", host + " does not know your key yet. Add the public key to the server once."};
  // Takes the last line of the detail: "a\nb" gives "b", and a detail without a newline is used
  // whole.
  std::string last = reading.detail.substr(
      reading.detail.rfind('\n') == std::string::npos ? 0 : reading.detail.rfind('\n') + 1);
  if (last.empty()) last = host + " did not let the app in.";
  return {"other", last};
}

std::vector<std::string> usable_key_files(const std::vector<std::string>& identity_files) {
  std::vector<std::string> candidates = identity_files;
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa", "id_ed25519_ondrel"})
    candidates.push_back(expand_home(std::string("~/.ssh/") + name));
  std::vector<std::string> keys;
  // Repeats are found by comparing the path text, so a usual name that the settings already listed
  // keeps its earlier place.
  for (auto& c : candidates)
    if (regular_file(c) && regular_file(c + ".pub") && std::find(keys.begin(), keys.end(), c) == keys.end())
      keys.push_back(c);
  return keys;
}

uint32_t agent_key_count() {
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(10);
  auto r = process::run(process::Command::argv(find_program("ssh-add"), {"-l"}), opts);
  // ssh-add also ends with a non-zero code when the agent holds no keys, so that case and a
  // missing agent both count as 0.
  if (!r || !r->success()) return 0;
  uint32_t n = 0;
  for (auto line : split_lines(r->out))
    if (contains(line, "SHA256:")) ++n;
  return n;
}

ConnectResult run_connection_test(std::string_view typed, std::chrono::seconds connect_limit) {
  const auto start = Clock::now();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  ConnectResult result;
  auto target = parse_setup_target(typed);
  // Input that does not parse returns at once: no program is run, `ms` stays 0 and the key lists
  // stay empty.
  if (!target) {
    result.resolved.port = 0;
    result.diagnosis.kind = "input";
    result.diagnosis.say = target.error();
    return result;
  }
  result.target = *target;
  auto resolved = ssh_config_check(*target);
  if (!resolved) {
    // Settings that were not had whole are not shown as the target's; the
    // login would read the same configuration, so it is not tried and the
    // failure is the answer.
    result.resolved.port = 0;
    // With no settings to read identity files from, only the usual names in ~/.ssh are looked at.
    result.keys = usable_key_files({});
    result.diagnosis.kind = "other";
    result.diagnosis.say = result.diagnosis.detail = resolved.error();
    result.agent_keys = agent_key_count();
    result.ms = elapsed_ms();
    return result;
  }
  result.resolved = std::move(*resolved);
  // Reads the list from result.resolved because *resolved was moved from on the line before.
  result.keys = usable_key_files(result.resolved.identity_files);
  SshRunOutcome login = run_test_login(*target, start, connect_limit);
  SshDebugReading reading = read_ssh_debug(login.text);
  auto [kind, say] = classify_connection(login.exited_ok, login.text, reading, target->host);
  // The reading is emptied into the result here, so the classification, which needs its methods,
  // offers and detail, has to come first.
  result.diagnosis = {std::move(kind), std::move(say), std::move(reading.offered), std::move(reading.methods),
                      std::move(reading.detail)};
  // Runs after the login and outside its limit; an agent that does not answer can add up to 10 s,
  // which `ms` includes.
  result.agent_keys = agent_key_count();
  result.ms = elapsed_ms();
  return result;
}

}  // namespace ondrel

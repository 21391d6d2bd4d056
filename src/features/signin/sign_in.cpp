/*
 * Runs one cloud sign-in from start to end, with the text checks and argument building around it.
 * cloud_connect_run takes the connection lock and the running flag, tries the organisation's
 * enrolment, builds the tool's arguments, picks one of three connect plans by what the tool says
 * it can do, and streams the tool's output until it ends. Lock and flag are held for that whole
 * time. Cancelling is a shared mark compared with the run's number, so run numbers must grow from
 * one run to the next.
 */
#include "features/signin/sign_in.hpp"

#include <filesystem>

#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/cloud/sign_out.hpp"
#include "features/cloud/status_view.hpp"
#include "features/companion/client/cli_tools.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/managed/managed.hpp"
#include "features/signin/cloud_signin.hpp"
#include "features/signin/enrolment.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::signin {

namespace {

namespace fs = std::filesystem;

std::string refusal() {
  return "Enter an https address with a host name only, such as " + std::string(kExampleAddress) + ".";
}

bool ascii_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A missing capability answer counts as offering nothing, so such a tool gets the plan without key
// steps.
bool offers_all(const std::optional<Json>& caps, std::initializer_list<std::string_view> verbs) {
  if (!caps) return false;
  for (auto v : verbs)
    if (!cli_verb_via(*caps, "cloud.connect", v)) return false;
  return true;
}

// Clears the running flag however the run ends.
struct RunningGuard {
  ~RunningGuard() { set_signin_active(false); }
};

}  // namespace

std::expected<std::optional<std::string>, std::string> cloud_address_check(const std::optional<std::string>& url) {
  if (!url || text::trim(*url).empty()) return std::optional<std::string>();
  std::string s(text::trim(*url));
  // One trailing slash is forgiven; a second slash or a path stays in the text and fails the host
  // or port check below.
  if (s.ends_with('/')) s.pop_back();
  if (s.size() > 256) return std::unexpected(refusal());
  auto sep = s.find("://");
  if (sep == std::string::npos) return std::unexpected(refusal());
  std::string scheme = s.substr(0, sep), rest = s.substr(sep + 3);
  std::string host = rest, port;
  // The split is at the first colon, so a second colon lands in the port and fails the digit
  // check.
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.front() == '-' || host.front() == '.' || host.back() == '-' ||
      host.find("..") != std::string::npos)
    return std::unexpected(refusal());
  for (char c : host)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.') return std::unexpected(refusal());
  host = text::ascii_lower(host);
  if (rest.find(':') != std::string::npos) {
    // At most five digits keeps std::stoi from throwing; the range test then drops 0 and 65536.
    // The port is carried on as written: "0443" passes as 443 but stays "0443".
    if (!ascii_digits(port) || port.size() > 5) return std::unexpected(refusal());
    int value = std::stoi(port);
    if (value < 1 || value > 65535) return std::unexpected(refusal());
  }
  // Plain http is accepted for this computer's own two names only. The scheme is compared as
  // typed, so "HTTPS" is refused, while the host is already in lower case.
  if (!(scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"))))
    return std::unexpected(refusal());
  std::string address = scheme + "://" + host + (rest.find(':') != std::string::npos ? ":" + port : "");
  if (!cloud_origin_ok(address)) return std::unexpected(refusal());
  return std::optional<std::string>(address);
}

std::optional<std::string> device_label(std::string_view in) {
  std::string kept;
  size_t i = 0;
  while (i < in.size()) {
    size_t from = i;
    // next_code_point moves i past the character, so the bytes from "from" to i are copied
    // unchanged.
    char32_t c = text::next_code_point(in, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    kept.append(in.substr(from, i - from));
  }
  // The cut at 64 characters can fall just after a space, hence the second trim.
  std::string label = text::first_chars(text::trim(kept), 64);
  label = std::string(text::trim(label));
  // A leading "-" could be read as an option where the label becomes an argument.
  if (label.empty() || label.front() == '-') return std::nullopt;
  return label;
}

// "desk-7.local" and a line feed give "desk-7"; output that begins with "." leaves nothing before
// the dot and gives none.
std::optional<std::string> label_from_hostname_output(std::string_view out) {
  std::string s = text::utf8_lossy(out);
  std::string_view line = s;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  line = text::trim(line);
  if (auto dot = line.find('.'); dot != std::string_view::npos) line = line.substr(0, dot);
  return device_label(line);
}

std::optional<std::string> host_name() {
  auto r = process::run(process::Command::argv("/bin/hostname"),
                        {.capture_stderr = false, .time_limit = std::chrono::seconds(5)});
  // A missing, failing or slow program only costs the label; the sign-in goes on without one.
  if (!r || !r->success()) return std::nullopt;
  return label_from_hostname_output(r->out);
}

std::vector<std::string> cloud_connect_args(const std::optional<std::string>& label,
                                            const std::optional<std::string>& address) {
  std::vector<std::string> args{"cloud", "connect", "--json", "--no-browser"};
  if (address) args.insert(args.end(), {"--url", *address});
  // A label that cleans to nothing is left out together with its option.
  if (label)
    if (auto clean = device_label(*label)) args.insert(args.end(), {"--label", *clean});
  return args;
}

bool cli_offers_instance_key(const std::optional<Json>& caps) {
  return offers_all(caps, {"chat_key", "print_instance_key"});
}
bool cli_offers_app_keys(const std::optional<Json>& caps) {
  return offers_all(caps, {"chat_key", "print_instance_key", "app_keys"});
}
bool cli_offers_optin_key(const std::optional<Json>& caps) {
  return offers_all(caps, {"chat_key", "print_instance_key", "app_keys", "optin_key"});
}

std::expected<SignInOutcome, std::string> cloud_connect_run(uint64_t run, const std::optional<std::string>& address,
                                                            const LineSink& emit) {
  // A sign-in holds the connection lock for its whole run, so a sign-out or
  // a second sign-in waits for it (at most 3 seconds).
  auto lock = ConnectionLock::take(std::chrono::seconds(3));
  // When the lock is not taken the flag is not even asked for, so a refused run leaves the flag as
  // it was.
  if (!lock || !take_signin_running()) return std::unexpected(std::string(kAlreadyRunning));
  // Made only after the flag was won, so a refused run can't clear another's. It is destroyed
  // before the lock, which means the flag falls while the lock is still held.
  RunningGuard running;

  // A mark of 7 cancels run 7 and the runs before it, not run 8.
  if (cancelled_run_mark() >= run) return SignInOutcome::early("cancelled");
  auto tool = locate_ondrel_program();
  if (!tool) return SignInOutcome::early("not_installed");
  const std::string folder = cli_work_folder();
  device_keys::reconcile_device_keys();
  (void)enroll_device_quiet(folder);
  // Asked again because a cancel may have come during the enrolment; past this point the stream
  // loop watches the mark.
  if (cancelled_run_mark() >= run) return SignInOutcome::early("cancelled");

  EnvList env;
  if (LoginEnv login = login_shell_env())
    for (const auto& [k, v] : *login) env.emplace_back(k, v);
  auto accept = runtime_accept_args(*tool, env);
  auto args = cloud_connect_args(host_name(), address);
  args.insert(args.end(), accept.begin(), accept.end());

  std::optional<Json> caps = read_ondrel_capabilities();
  std::expected<ConnectPlan, std::string> plan;
  // The app key test comes first because its verbs include those of the instance key test; the
  // other way round this branch would never be reached.
  if (cli_offers_app_keys(caps)) {
    Json status = cloud_status_view(std::nullopt, false);
    bool connected = status.is_object() && status.value("connected", Json()) == Json(true);
    plan = connect_with_app_keys(KeySteps::real(), *tool, args, folder, env, connected, cli_offers_optin_key(caps));
  } else if (cli_offers_instance_key(caps)) {
    plan = connect_with_chat_key(KeySteps::real(), *tool, args, folder, env);
  } else {
    plan = ConnectPlan{ondrel_cli_child_env(*tool, args, folder, env), std::nullopt, {}};
  }
  if (!plan) return SignInOutcome::early(plan.error());
  return stream_cli_lines(plan->command, plan->input, StreamLimits{}, run, plan->bound, emit);
}

}  // namespace ondrel::signin

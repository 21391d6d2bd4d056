#include "features/companion/client/runners.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/program.hpp"
#include "features/project/project_root.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(25);
// How long the readers may still run once the child has ended (a descendant
// can hold the pipes open); then what they have read so far is taken.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// What one reader thread has read so far, and whether it is done. Shared
// with the thread, so that a reader still blocked on a pipe that a
// descendant holds can be left behind with what it read kept.
struct ReaderState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool overflow = false;
  std::string bytes;
};

void keep(ReaderState& st, const char* buf, size_t n) {
  std::lock_guard lk(st.mu);
  st.bytes.append(buf, n);
}

void finish(ReaderState& st, bool overflow) {
  std::lock_guard lk(st.mu);
  if (overflow) st.bytes.clear();
  st.overflow = overflow;
  st.done = true;
  st.cv.notify_all();
}

ssize_t read_some(int fd, char* buf, size_t n) {
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

// Standard output: to the end, or until cap + 1 bytes showed the cap is
// passed (then the bytes are dropped and the flag is raised).
void read_stdout(UniqueFd pipe, std::optional<size_t> cap, std::shared_ptr<std::atomic<bool>> overflow_flag,
                 std::shared_ptr<ReaderState> st) {
  size_t got = 0;
  char buf[8192];
  for (;;) {
    size_t want = sizeof buf;
    if (cap) want = std::min(want, *cap + 1 - got);
    ssize_t n = read_some(pipe.get(), buf, want);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (cap && got > *cap) {
      overflow_flag->store(true);
      pipe.reset();
      finish(*st, true);
      return;
    }
    keep(*st, buf, static_cast<size_t>(n));
  }
  finish(*st, false);
}

// Standard error: the first 64 KiB kept, the rest drained and dropped so the
// child never blocks on a full pipe.
void read_stderr(UniqueFd pipe, std::shared_ptr<ReaderState> st) {
  size_t kept = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = read_some(pipe.get(), buf, sizeof buf);
    if (n <= 0) break;
    size_t take = std::min(kStderrKeep - kept, static_cast<size_t>(n));
    if (take > 0) keep(*st, buf, take);
    kept += take;
  }
  finish(*st, false);
}

// Waits for a reader until `deadline`; false when it has not finished.
bool wait_reader(ReaderState& st, Clock::time_point deadline) {
  std::unique_lock lk(st.mu);
  return st.cv.wait_until(lk, deadline, [&] { return st.done; });
}

void set_login_env(process::Command& cmd) {
  if (LoginEnv env = login_shell_env())
    for (const auto& [k, v] : *env) cmd.env(k, v);
}

std::string home_or_root() { return login_env_var("HOME").value_or("/"); }

}  // namespace

std::optional<CappedOutput> run_capped(const process::Command& cmd, std::chrono::nanoseconds limit,
                                       std::optional<size_t> cap) {
  auto spawned = process::spawn(cmd, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!spawned) return std::nullopt;
  process::Child child = std::move(*spawned);

  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto out = std::make_shared<ReaderState>();
  auto err = std::make_shared<ReaderState>();
  const bool started = start_named_thread("ondrel-out",
                                          [fd = std::move(child.stdout_pipe()), cap, overflow, out]() mutable {
                                            read_stdout(std::move(fd), cap, std::move(overflow), std::move(out));
                                          }) &&
                       start_named_thread("ondrel-err", [fd = std::move(child.stderr_pipe()), err]() mutable {
                         read_stderr(std::move(fd), std::move(err));
                       });
  if (!started) {
    // No reader: the child must not be left blocked on a full pipe.
    child.kill_group(SIGKILL);
    child.wait();
    return std::nullopt;
  }

  const auto start = Clock::now();
  process::ExitStatus status;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      child.kill_group(SIGKILL);
      child.wait();
      return std::nullopt;
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (Clock::now() - start > limit) {
      child.kill_group(SIGKILL);
      child.wait();
      return std::nullopt;
    }
    if (overflow->load()) {
      child.kill_group(SIGKILL);
      status = child.wait();
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }

  const auto drain_deadline = Clock::now() + kDrainAfterExit;
  bool out_done = wait_reader(*out, drain_deadline);
  if (out_done && out->overflow) {
    return CappedOutput{
        {}, false, "ondrel output exceeds the " + std::to_string(cap.value_or(0)) + "-byte limit and was not read"};
  }
  wait_reader(*err, drain_deadline);
  // A reader still blocked then is left behind; what it read is kept.
  CappedOutput result;
  result.ok = status.success();
  {
    std::lock_guard lk(out->mu);
    result.stdout_text = process::utf8_lossy(out->bytes);
  }
  {
    std::lock_guard lk(err->mu);
    result.stderr_text = process::utf8_lossy(err->bytes);
  }
  return result;
}

std::optional<CappedOutput> run_ondrel_capped(const std::vector<std::string>& args,
                                              const std::optional<EnvPair>& extra_env, std::chrono::nanoseconds limit,
                                              std::optional<size_t> cap) {
  auto program = locate_ondrel_program();
  if (!program) return std::nullopt;
  auto cmd = process::Command::argv(*program, args);
  set_login_env(cmd);
  if (extra_env) cmd.env(extra_env->first, extra_env->second);
  cmd.env("NO_COLOR", "1");
  cmd.in(home_or_root());
  return run_capped(cmd, limit, cap);
}

void for_each_json_line(std::string_view text, const std::function<bool(Json&)>& take) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (auto v = json::parse(text::trim(line)); v && take(*v)) return;
  }
}

std::optional<Json> pick_json_value(std::string_view text) {
  auto whole = json::parse(text::trim(text));
  if (whole && (whole->is_object() || whole->is_array())) return *whole;
  std::optional<Json> found;
  for_each_json_line(text, [&](Json& v) {
    if (v.is_object()) found = std::move(v);
    return found.has_value();
  });
  return found;
}

std::optional<JsonAnswer> run_ondrel_json(const std::vector<std::string>& args, std::chrono::nanoseconds limit,
                                          std::optional<size_t> cap) {
  const auto start = Clock::now();
  auto out = run_ondrel_capped(args, EnvPair{"ONDREL_NO_UPDATE_CHECK", "1"}, limit, cap);
  std::optional<Json> value;
  if (out) value = pick_json_value(out->stdout_text);

  std::string label = "cli ";
  for (size_t i = 0; i < args.size() && !args[i].starts_with('-'); ++i) {
    if (i > 0) label += ' ';
    label += args[i];
  }
  record_call_stats(label, Clock::now() - start, value.has_value());
  if (!value) return std::nullopt;
  return JsonAnswer{out->ok, std::move(*value)};
}

namespace {

// Runs the prepared command in `root` (ONDREL_PROJECT_ROOT set to it), or,
// without one, in `folder` without that variable.
// What a piped run keeps of each output stream.
constexpr size_t kPipedStreamCap = 16u << 20;

std::expected<CliOutput, Failure> run_with_root(process::Command cmd, const std::optional<std::string>& root,
                                                const std::string& project_folder,
                                                const std::optional<std::string>& input,
                                                std::chrono::nanoseconds limit) {
  if (root) {
    cmd.in(*root);
    cmd.env("ONDREL_PROJECT_ROOT", *root);
  } else {
    // An empty folder is no folder to start in: the start fails.
    cmd.in(project_folder);
    cmd.unset("ONDREL_PROJECT_ROOT");
    std::erase_if(cmd.set_env, [](const auto& p) { return p.first == "ONDREL_PROJECT_ROOT"; });
  }
  cmd.env("NO_COLOR", "1");
  // Each stream keeps at most the run's cap; the rest is read and dropped,
  // so a tool that prints without end cannot fill the memory.
  // A tool that ended by itself, even just inside its limit, gets the whole
  // drain for its readers.
  auto run = process::run(cmd, {.input = input,
                                .output_cap = kPipedStreamCap,
                                .time_limit = std::chrono::ceil<std::chrono::milliseconds>(limit),
                                .drain_at_least = std::chrono::milliseconds(2000)});
  if (!run) return std::unexpected(std::move(run.error()));
  auto& r = *run;
  if (r.timed_out) return std::unexpected(Failure(ErrorCode::timed_out, "ondrel did not answer in time"));
  // Text as the callers read it: a broken sequence (or one cut at the cap)
  // becomes U+FFFD. Output cut at the cap, or left unread because something
  // the tool started still held its pipes, is not a successful answer.
  return CliOutput{process::utf8_lossy(r.out), process::utf8_lossy(r.err), r.success() && !r.cut, r.out_truncated,
                   r.err_truncated};
}

std::expected<CliOutput, Failure> run_located(const std::vector<std::string>& args, const std::string& project_folder,
                                              const std::optional<std::string>& input, std::chrono::nanoseconds limit,
                                              const std::vector<EnvPair>& extra_env) {
  const auto start = Clock::now();
  std::expected<CliOutput, Failure> result;
  if (auto program = locate_ondrel_program()) {
    auto cmd = process::Command::argv(*program, args);
    set_login_env(cmd);
    for (const auto& [k, v] : extra_env) cmd.env(k, v);
    result = run_with_root(std::move(cmd), cli_project_root(project_folder), project_folder, input, limit);
  } else {
    result = std::unexpected(Failure(ErrorCode::not_installed, "ondrel was not found on this computer"));
  }
  std::string line = "ondrel ";
  for (size_t i = 0; i < args.size(); ++i) line += (i > 0 ? " " : "") + args[i];
  record_call_stats(cli_stats_label(line), Clock::now() - start, result && result->success);
  return result;
}

}  // namespace

std::optional<std::string> cli_project_root(const std::string& folder) {
  // The same root an agent session in this folder is given, so the tool
  // sees one project whether the application or an agent asks.
  return main_checkout_of(folder, non_project_folders());
}

std::expected<CliOutput, std::string> run_ondrel_cli_piped(process::Command cmd, const std::string& project_folder,
                                                           const std::optional<std::string>& input,
                                                           std::chrono::nanoseconds limit) {
  return sentence_only(run_with_root(std::move(cmd), cli_project_root(project_folder), project_folder, input, limit));
}

std::expected<CliOutput, Failure> run_ondrel_cli(const std::vector<std::string>& args,
                                                 const std::string& project_folder,
                                                 const std::optional<std::string>& input,
                                                 std::chrono::nanoseconds limit,
                                                 const std::vector<EnvPair>& extra_env) {
  return run_located(args, project_folder, input, limit, extra_env);
}

namespace {

// A line through the login shell, which finds whatever program the line
// names on the login PATH; a missing tool shows in the shell's own text and
// exit status.
std::expected<CliOutput, std::string> shell_line_run(const std::string& line, const std::optional<std::string>& root,
                                                     const std::string& project_folder) {
  const auto start = Clock::now();
  auto result = sentence_only(
      run_with_root(login_shell_command(line), root, project_folder, std::nullopt, std::chrono::seconds(25)));
  record_call_stats(cli_stats_label(line), Clock::now() - start, result && result->success);
  return result;
}

}  // namespace

std::expected<CliOutput, std::string> run_ondrel_shell_line(const std::string& line,
                                                            const std::string& project_folder) {
  return shell_line_run(line, cli_project_root(project_folder), project_folder);
}

std::expected<CliOutput, std::string> run_ondrel_shell_line_at_root(const std::string& line, const std::string& root) {
  return shell_line_run(line, root, root);
}

std::string cli_stats_label(std::string_view line) {
  auto at = line.find("ondrel ");
  if (at == std::string_view::npos) return "cli other";
  std::string_view rest = line.substr(at + 7);
  std::string label = "cli ";
  int taken = 0;
  size_t i = 0;
  while (taken < 3) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i >= rest.size()) break;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    std::string_view word = rest.substr(i, j - i);
    i = j;
    if (word.starts_with('-')) break;
    bool plain = true;
    for (char c : word)
      if (!((c >= 'a' && c <= 'z') || c == '-')) plain = false;
    if (!plain) break;
    if (taken > 0) label += ' ';
    label += word;
    ++taken;
  }
  return label;
}

namespace {

std::mutex g_print_socket_mu;
std::optional<bool> g_print_socket;

struct CopyKey {
  std::string path;
  uint64_t size;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  auto operator<=>(const CopyKey&) const = default;
};
std::mutex g_client_mu;
std::map<CopyKey, bool> g_client_calls;

}  // namespace

bool supports_print_socket() {
  std::lock_guard lk(g_print_socket_mu);
  if (!g_print_socket) {
    auto out = run_ondrel_capped({"serve", "--help"}, std::nullopt, std::chrono::seconds(5), std::nullopt);
    g_print_socket = out && (out->stdout_text.find("--print-socket") != std::string::npos ||
                             out->stderr_text.find("--print-socket") != std::string::npos);
  }
  return *g_print_socket;
}

bool cli_supports_client_calls(const std::filesystem::path& program) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return false;
  CopyKey key{program.string(), static_cast<uint64_t>(st.st_size),
              std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  {
    std::lock_guard lk(g_client_mu);
    if (auto it = g_client_calls.find(key); it != g_client_calls.end()) return it->second;
  }
  auto r = process::run(process::Command::argv(program.string(), {"client", "--help"}),
                        {.capture_stdout = false, .capture_stderr = false, .time_limit = std::chrono::seconds(5)});
  // A run past its limit says nothing about the executable: this save is
  // refused, and the next one asks again.
  if (r && r->timed_out) return false;
  bool answer = r && r->success();
  std::lock_guard lk(g_client_mu);
  g_client_calls[key] = answer;
  return answer;
}

bool is_cli_missing_error(std::string_view text) {
  std::string lower = text::ascii_lower(text);
  for (const char* needle : {"ondrel was not found", "is not recognized", "command not found", "os error 2",
                             "no such file or directory", "cannot find the file", "program not found"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

void reset_runner_probes_for_tests() {
  {
    std::lock_guard lk(g_print_socket_mu);
    g_print_socket.reset();
  }
  std::lock_guard lk(g_client_mu);
  g_client_calls.clear();
}

}  // namespace ondrel

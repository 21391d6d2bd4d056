/*
 * Turns interface errors, uncaught exceptions and fatal signals into one redacted JSON report. The
 * first are posted directly; the others leave crash-pending.json or crash-signal.txt in the data
 * folder for the next start, where finish_signal_record must run before send_pending_crash_report,
 * as it makes the pending report from the signal's text. set_support_data_dir must precede
 * install_crash_hook, because without a folder no signal handler is installed. Consent is checked
 * before a report is written and again before it is posted. A mutex guards the folder and version;
 * the signal handler takes no lock and uses what was prepared for it.
 */
#include "features/support/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/support/redact.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Not recursive, and data_dir() takes it, so no function here may call data_dir() while holding
// it.
std::mutex g_mu;
fs::path g_data;
std::string g_version;
std::terminate_handler g_previous = nullptr;

// A fatal signal's record: the handler may only write to a file whose name
// was made beforehand, with what the stack tells, and the next start makes
// the report of it.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
// Set by whichever of the two crash paths comes first. It keeps the abort that follows an uncaught
// exception from being recorded as a SIGABRT too, and a second fatal signal from overwriting the
// first one's record.
std::atomic<bool> g_terminating{false};
// A plain array, because the handler may not allocate or lock. An empty first byte means that no
// path was prepared and nothing is written.
char g_signal_file[4096] = {};
// Runs parallel to kFatalSignals: entry i is the action that was in place for signal i, and
// fatal_signal puts it back.
struct sigaction g_previous_actions[std::size(kFatalSignals)];
alignas(16) char g_signal_stack[64 * 1024];

// A report that does not read stays where it is, and is not sent.
constexpr JsonStoreRules kPendingStore{.max_bytes = 256 * 1024, .keep_damaged = true};

fs::path data_dir() {
  std::lock_guard lock(g_mu);
  return g_data;
}

// Consent given to an older version of the terms does not count: raising kCrashConsentVersion
// switches reports off until the person agrees again, even with enabled still true.
bool consented(const CrashConfig& c) { return c.enabled && c.consent >= kCrashConsentVersion; }

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

std::string now_text() { return format_utc_timestamp(static_cast<int64_t>(std::time(nullptr)), 0); }

std::string report_kind(std::string_view kind) {
  if (kind == "rejection" || kind == "panic") return std::string(kind);
  return "error";
}

// Error text from curl or the system is redacted like a report's own text, since it may carry an
// address or a path.
CrashSendFailed failed(const std::string& text) { return {redact::redact_report_text(text, 300)}; }

std::optional<std::string> endpoint_override() {
  auto v = text::env_text("ONDREL_CRASH_REPORT_ENDPOINT");
  // A variable that is set but blank counts as unset, so the configured endpoint stays in use.
  if (v && text::trim(*v).empty()) return std::nullopt;
  return v;
}

// A stored report goes out as it was written, only its message and its
// text frames redacted again; a value that is not an object as it is.
Json redacted_again(Json stored) {
  if (!stored.is_object()) return stored;
  if (auto it = stored.find("message"); it != stored.end() && it->is_string())
    *it = redact::redact_report_text(it->get<std::string>(), 300);
  if (auto it = stored.find("frames"); it != stored.end() && it->is_array())
    for (auto& f : *it)
      if (f.is_string()) f = redact::redact_report_text(f.get<std::string>(), 200);
  return stored;
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : t.name();
  // The demangled name is allocated with malloc, so it is released with free; when demangling
  // fails the pointer is null, which free accepts, and the raw name is returned.
  std::free(demangled);
  return out;
}

// The process ends on an uncaught exception: its report is kept for the
// next start, then the handler that was there before ends the process.
[[noreturn]] void crash_terminate() {
  static std::atomic<bool> entered{false};
  g_terminating = true;  // the abort below is this report's, not a second one
  // The report is tried once per process. A second thread that terminates, or a terminate raised
  // while the report is being made, skips straight to the previous handler.
  if (!entered.exchange(true)) {
    try {
      const fs::path data = data_dir();
      if (!data.empty() && consented(read_crash_config(data))) {
        CrashIn in{"panic", "", "uncaught exception"};
        if (auto e = std::current_exception()) {
          try {
            // Rethrowing is how the exception's type and text are reached. A std::exception gives
            // its what() as the message and its type name as the single frame; a thrown string
            // gives its text; anything else keeps "uncaught exception".
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            in.message = ex.what();
            in.stack = type_name(typeid(ex));
          } catch (const std::string& s) {
            in.message = s;
          } catch (const char* s) {
            in.message = s ? s : "";
          } catch (...) {
          }
        }
        std::string version;
        {
          std::lock_guard lock(g_mu);
          version = g_version;
        }
        Json report = build_crash_report(in, version, now_text(), new_report_id());
        (void)write_json_store(data / "crash-pending.json", report.dump(), kPendingStore);
      }
    } catch (...) {
    }
  }
  // A terminate handler must not return. Should the previous one do so, the abort below still ends
  // the process.
  if (g_previous) g_previous();
  std::abort();
}

void write_fd(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// The record, open for writing, or -1. Opened without waiting (a pipe put
// at the name would hold the crashing process in its open for ever), and
// only a regular file is written: anything else at the name is removed once
// and the record made new there. Async-signal-safe calls only.
int open_signal_record(const char* path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first try accepts an existing file and empties it. The second, after the unlink, uses
    // O_EXCL, so it succeeds only if it creates the file itself. O_NOFOLLOW makes a link fail to
    // open, and the link itself is then removed, not its target.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (attempt ? O_EXCL : 0);
    const int fd = ::open(path, flags, 0600);
    if (fd >= 0) {
      struct stat st{};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) return fd;
      ::close(fd);
    }
    if (attempt == 0 && ::unlink(path) != 0) return -1;
  }
  return -1;
}

// Async-signal-safe: "signal <n>", then the frames as backtrace_symbols_fd
// writes them, one a line; then the handler that was there before (or the
// default action) ends the process.
void fatal_signal(int sig) {
  // The order matters: without consent g_terminating is left alone, and the exchange lets one
  // thread alone go on to write. Consent comes from a value noted earlier, as the config file
  // cannot be read inside a handler.
  if (crash_consent_noted() && !g_terminating.exchange(true) && g_signal_file[0]) {
    int fd = open_signal_record(g_signal_file);
    if (fd >= 0) {
      char line[24] = "signal ";
      size_t len = 7;
      char digits[8];
      size_t n = 0;
      // Collects the digits last first, and the next loop turns them round, because snprintf is
      // not on the async-signal-safe list. For SIGSEGV, 11 on Linux, the line is "signal 11". At
      // most 7 + 8 + 1 bytes are used, which fits the 24.
      for (int v = sig; v > 0 && n < sizeof digits; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      while (n > 0) line[len++] = digits[--n];
      line[len++] = '\n';
      write_fd(fd, line, len);
      void* frames[32];
      backtrace_symbols_fd(frames, backtrace(frames, 32), fd);
      ::close(fd);
    }
  }
  // The signal is blocked while its handler runs, so the raise below takes effect once this
  // function returns, and by then it meets the restored action instead of this handler.
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  ::raise(sig);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return nullptr;
  }
}

// Everything the handler reads is prepared before the first sigaction, since a signal may arrive
// right after it. With no data folder, or a path too long for the buffer, no handler is installed
// and the signals keep their earlier behaviour.
void install_fatal_signal_handlers() {
  const fs::path data = data_dir();
  const std::string file = data.empty() ? std::string() : (data / "crash-signal.txt").string();
  if (file.empty() || file.size() >= sizeof g_signal_file) return;
  std::copy(file.begin(), file.end(), g_signal_file);
  g_signal_file[file.size()] = '\0';
  // A snapshot of consent for the handler. The config is read here because reading a file with
  // ordinary library code is not allowed in a signal handler.
  note_crash_consent(consented(read_crash_config(data)));
  void* warm[1];
  (void)backtrace(warm, 1);  // loads what backtrace needs now, not inside the handler
  stack_t stack{};
  stack.ss_sp = g_signal_stack;
  stack.ss_size = sizeof g_signal_stack;
  (void)::sigaltstack(&stack, nullptr);  // a stack overflow still has room to write
  struct sigaction act{};
  act.sa_handler = fatal_signal;
  act.sa_flags = SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction before{};
    if (::sigaction(kFatalSignals[i], &act, &before) != 0) continue;
    // On a second install the action found is this handler itself. Saving it would lose the real
    // earlier one, and fatal_signal would then restore itself and be raised again without end.
    if (before.sa_handler != fatal_signal) g_previous_actions[i] = before;
  }
}

}  // namespace

void set_support_data_dir(const fs::path& data) {
  std::lock_guard lock(g_mu);
  g_data = data;
}

std::string new_report_id() {
  unsigned char bytes[16] = {};
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    // A read may return fewer bytes than asked, so it goes on until all 16 are there. A partial
    // result is not used: the clock then overwrites all of them.
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == sizeof bytes;
    ::close(fd);
  }
  if (!ok) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Bytes are taken from the clock lowest first: a value of 0x0102 would give an id starting
    // "0201" and then zeros. A clock at or before 1970 gives all zeros.
    unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v & 0xff);
      v >>= 8;
    }
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Json build_crash_report(const CrashIn& in, const std::string& version, const std::string& at, const std::string& id) {
  Json frames = Json::array();
  std::string_view stack = in.stack;
  // Keeps the first 20 lines that are not blank; blank ones do not count towards the limit. A last
  // line without a line break is taken too, and an empty stack gives an empty array.
  while (!stack.empty() && frames.size() < 20) {
    const size_t nl = stack.find('\n');
    std::string_view line = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view() : stack.substr(nl + 1);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) frames.push_back(redact::redact_report_text(line, 200));
  }
  Json r = Json::object();
  r["contract"] = "cloud-crash-report/1";
  r["id"] = id;
  r["at"] = at;
  r["app"] = "ondrel-cloud";
  r["version"] = redact::redact_report_text(version, 32);
  r["os"] = "linux";
  r["arch"] = kArch;
  r["kind"] = report_kind(in.kind);
  r["message"] = redact::redact_report_text(in.message, 300);
  r["frames"] = std::move(frames);
  return r;
}

// Consent and the address are checked before the attempt counter is touched, so an "off" or
// "no_endpoint" answer uses up none of the run's five attempts.
CrashSendAnswer post_crash_report(const CrashConfig& config, const std::optional<std::string>& override_endpoint,
                                  const Json& report) {
  if (!consented(config)) return CrashSent::off;
  auto address = crash_endpoint(config.endpoint, override_endpoint);
  if (!address) return CrashSent::no_endpoint;
  if (next_crash_send_attempt() >= 5) return CrashSent::limit;
  process::RunOptions opts;
  opts.input = report.dump();
  opts.capture_stderr = false;
  // Only the status code is printed; a longer answer is cut and never
  // counts as sent.
  opts.output_cap = 4096;
  // curl ends the transfer itself after its --max-time; the caller waits.
  const auto start = std::chrono::steady_clock::now();
  // The report reaches curl through stdin ("@-"), which keeps it out of the process list. The
  // server's body goes to /dev/null, so stdout carries the three-digit status alone.
  auto child = process::spawn_for(
      process::Command::argv("curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-X", "POST",
                                      "-H", "Content-Type: application/json", "--data-binary", "@-", *address}),
      opts);
  if (!child) return failed("curl: " + child.error().sentence);
  auto run = process::run_started(std::move(*child), opts, start);
  if (!run) return failed(run.error().sentence);
  if (run->input_error) return failed(std::strerror(run->input_error));
  const std::string code(text::trim(text::utf8_lossy(run->out)));
  // Without --fail curl exits normally on an HTTP error, so the status decides: 204 counts as
  // sent, 404 gives "the ingest answered 404", and 000, curl's code for no response, fails too.
  if (!run->out_truncated && !run->cut && !code.empty() && code.front() == '2') return CrashSent::sent;
  return failed("the ingest answered " + code);
}

CrashSendAnswer send_crash_report(const CrashIn& in, const std::string& version) {
  const fs::path data = data_dir();
  if (data.empty()) return CrashSent::off;
  CrashConfig config = read_crash_config(data);
  // Checked here as well as in post_crash_report, so that without consent no report is even built.
  if (!consented(config)) return CrashSent::off;
  return post_crash_report(config, endpoint_override(), build_crash_report(in, version, now_text(), new_report_id()));
}

void finish_signal_record() {
  const fs::path data = data_dir();
  if (data.empty()) return;
  const fs::path file = data / "crash-signal.txt";
  auto read = read_file_bounded(file, 64 * 1024);
  if (!read || !*read) return;
  std::error_code ec;
  // Removed before anything is done with the text, so one record gives at most one report, and
  // without consent it does not linger on disk.
  fs::remove(file, ec);
  if (!consented(read_crash_config(data))) return;
  const std::string text = std::move(**read);
  std::string_view rest = text;
  const size_t nl = rest.find('\n');
  std::string_view head = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  int sig = 0;
  // A head of "signal 11" gives 11 and the message "The application ended on the fatal signal
  // SIGSEGV (11).". A head that does not parse leaves 0, which has no name, so the general
  // sentence is used. The remaining lines become the report's frames.
  if (head.starts_with("signal ")) (void)std::from_chars(head.data() + 7, head.data() + head.size(), sig);
  const char* name = signal_name(sig);
  CrashIn in{"panic",
             name ? "The application ended on the fatal signal " + std::string(name) + " (" + std::to_string(sig) + ")."
                  : std::string("The application ended on a fatal signal."),
             std::string(rest)};
  std::string version;
  {
    std::lock_guard lock(g_mu);
    version = g_version;
  }
  Json report = build_crash_report(in, version, now_text(), new_report_id());
  (void)write_json_store(data / "crash-pending.json", report.dump(), kPendingStore);
}

std::optional<CrashSendAnswer> send_pending_crash_report() {
  const fs::path data = data_dir();
  if (data.empty()) return std::nullopt;
  const fs::path file = data / "crash-pending.json";
  auto read = read_json_store(file, kPendingStore);
  if (!read || !read->stored) return std::nullopt;
  std::error_code ec;
  // Removed before the post, so a report is tried once whatever the answer: a failed send is not
  // repeated at the next start, and a report that brings trouble cannot do so at every start.
  // Withdrawn consent also ends here, with the file gone and the answer "off".
  fs::remove(file, ec);
  return post_crash_report(read_crash_config(data), endpoint_override(), redacted_again(read->stored->value));
}

void install_crash_hook(const std::string& version) {
  {
    std::lock_guard lock(g_mu);
    g_version = version;
    std::terminate_handler previous = std::set_terminate(crash_terminate);
    // Installing twice finds this hook already in place. Keeping it as g_previous would make
    // crash_terminate call itself without end, so the earlier handler is kept.
    if (previous != crash_terminate) g_previous = previous;
  }
  // Called after the block above has released the lock, because it takes the same mutex through
  // data_dir().
  install_fatal_signal_handlers();
}

}  // namespace ondrel

/*
 * Runs a set-up script as a child process, local or through a host's ssh, and turns its output
 * into progress events and a final result. The calling thread reads standard output, and each line
 * is cleaned and then handled as a marker, a git percentage or plain text, while two helper
 * threads feed standard input and collect standard error. A table of running jobs, guarded by one
 * mutex, lets another thread cancel a job by its id. Cancelling and turning firm exclude each
 * other, because both are decided under that mutex. Once a job is firm, a cancel request leaves it
 * running.
 */
#include "features/companion/setup/setup_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "base/fd.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

// Held jointly by the job table, the running job and its line context, so it outlives its removal
// from the table. The pids and both flags change under g_jobs_mu once the row is in the table;
// `cancelled` and `firm` are never both true.
struct SetupJobRow {
  std::optional<SetupJobHost> host;
  std::optional<uint32_t> remote_pid;
  std::optional<pid_t> local_pid;
  bool cancelled = false;
  bool firm = false;
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kLookEvery = std::chrono::milliseconds(100);
constexpr auto kIdleWait = std::chrono::milliseconds(30);
constexpr auto kTermGrace = std::chrono::seconds(3);
constexpr auto kDrainFor = std::chrono::seconds(2);
constexpr auto kProgressEvery = std::chrono::milliseconds(120);
constexpr size_t kReadPiece = 8192;
constexpr size_t kStderrKept = 64 * 1024;

std::mutex g_jobs_mu;
std::map<std::string, std::shared_ptr<SetupJobRow>> g_jobs;

void send(const SetupEmitter& emit, const std::string& job, std::string kind, std::string text = {}, uint64_t done = 0,
          uint64_t total = 0) {
  if (emit) emit(SetupProgress{job, std::move(kind), std::move(text), done, total});
}

// Drops the oldest 100 lines in one go when the limit is passed, so the latest output survives and
// the costly shift at the front is not paid for every line. This needs kSetupKeptLines to be at
// least 99.
void keep_line(SetupLineState& state, std::string line) {
  state.lines.push_back(std::move(line));
  if (state.lines.size() > kSetupKeptLines) state.lines.erase(state.lines.begin(), state.lines.begin() + 100);
}

std::optional<uint64_t> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently.
    // 18446744073709551615 still passes; with 6 as the last digit, the quotient is one below n and
    // the number is refused.
    if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// git's own progress as one overall percentage, or none for a plain line.
std::optional<uint64_t> git_overall_percent(std::string_view line) {
  std::string_view before = line.substr(0, line.find('%'));
  size_t digits = before.size();
  while (digits > 0 && before[digits - 1] >= '0' && before[digits - 1] <= '9') --digits;
  auto n = read_decimal(before.substr(digits));
  if (!n) return std::nullopt;
  uint64_t p = std::min<uint64_t>(*n, 100);
  std::string lower = text::ascii_lower(line);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // Each phase gets its own share of one bar: counting and compressing 0 to 10, receiving 10 to
  // 90, the rest 90 to 100. "Receiving objects: 50%" gives 10 + 200 / 5 = 50, and "Resolving
  // deltas: 50%" gives 95.
  if (has("receiving objects")) return 10 + (4 * p) / 5;
  if (has("resolving deltas") || has("updating files") || has("checking out")) return 90 + p / 10;
  if (has("compressing objects") || has("counting objects")) return p / 10;
  return std::nullopt;
}

// A file the script may ask for: exactly `<private_dir>/<name>`.
bool is_private_file(std::string_view value, const std::string& private_dir, std::string_view name) {
  // Compares text and resolves nothing, so another spelling of the same path is refused too. A
  // host job has an empty private_dir and therefore never matches.
  return !private_dir.empty() && value == private_dir + "/" + std::string(name);
}

// The marks the set-up scripts print (besides the ones read above).
bool script_mark(std::string_view tag) {
  static constexpr std::string_view kTags[] = {"fail",         "version", "warn",      "doctor",    "path",
                                               "existed",      "jail",    "made",      "pub",       "fp",
                                               "needs_config", "shadow",  "shadow_by", "down",      "down_again",
                                               "newer",        "pathfix", "restarted", "rolledback"};
  return std::ranges::find(kTags, tag) != std::end(kTags);
}

bool write_go(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the write
  // cannot land in a file elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, "go\n", 3) == 3;
  ::close(fd);
  return ok;
}

// Where the first Unicode white space character begins (the text's size
// when it has none).
size_t first_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (text::is_unicode_space(text::next_code_point(s, i))) return at;
  }
  return s.size();
}

// Acts at once on "pid", "step", "firm", "upcheck" and "progress"; other tags are stored in
// `marks`, where a repeated tag overwrites its earlier value. A line that parse_marker refuses is
// dropped here and does not reach the kept lines.
void handle_marker(const SetupLineContext& ctx, std::string_view line, SetupLineState& state) {
  auto marker = parse_marker(line);
  if (!marker) return;
  auto& [tag, value] = *marker;
  std::string trimmed(text::trim(value));
  if (tag == "pid") {
    // Only the first "@@pid" (the one the job's own prelude prints) counts:
    // a program the script runs cannot redirect the cancel elsewhere.
    if (state.pid_taken) return;
    std::string_view v = trimmed;
    if (v.starts_with('+')) v.remove_prefix(1);
    auto pid = read_decimal(v);
    // A value that is no number or does not fit 32 bits leaves pid_taken unset, so a later mark
    // can still supply the pid.
    if (!pid || *pid > UINT32_MAX) return;
    state.pid_taken = true;
    if (ctx.row) {
      std::lock_guard lk(g_jobs_mu);
      ctx.row->remote_pid = static_cast<uint32_t>(*pid);
    }
  } else if (tag == "step") {
    send(ctx.emit, ctx.job, "step", value);
    keep_line(state, value);
  } else if (tag == "firm") {
    if (!ctx.row) return;
    bool by_file = ctx.local && is_private_file(trimmed, ctx.private_dir, "firm.ok");
    if (trimmed != "yes" && !by_file) return;
    bool turned = false;
    {
      std::lock_guard lk(g_jobs_mu);
      // The order of the tests matters: the go file is written last, after the job is known not to
      // be cancelled, and a failed write leaves the job not firm. Holding the lock across the
      // write keeps setup_cancel from slipping in between the file and the flag.
      if (!ctx.row->firm && !ctx.row->cancelled && (!by_file || write_go(trimmed))) ctx.row->firm = turned = true;
    }
    // Sent after the lock is released, because an emitter that called setup_cancel would otherwise
    // wait for a mutex its own thread holds.
    if (turned) send(ctx.emit, ctx.job, "firm");
  } else if (tag == "upcheck") {
    // Runs on its own thread so that reading the script's output goes on meanwhile. The path is
    // copied into the thread, as `trimmed` ends with this call.
    if (ctx.local && is_private_file(trimmed, ctx.private_dir, "up.ok"))
      (void)start_named_thread("setup-upcheck", [path = fs::path(trimmed)] { write_up_check(path); });
  } else if (tag == "progress") {
    std::string_view v = trimmed;
    std::string_view first = v.substr(0, first_space(v));
    std::string_view second = text::trim(v.substr(first.size()));
    second = second.substr(0, first_space(second));
    auto now = Clock::now();
    if (now - state.last_progress > kProgressEvery) {
      // Reads "12 40" as 12 done of 40. A missing or unreadable number becomes 0, and marks that
      // follow an event too closely are skipped.
      send(ctx.emit, ctx.job, "progress", "", read_decimal(first).value_or(0), read_decimal(second).value_or(0));
      state.last_progress = now;
    }
  } else {
    // The cap bounds what a chatty program inside a job can add; the marks
    // the set-up scripts themselves print are always kept. A tag past the
    // cap stays in the output as a plain line, so it is not lost unseen.
    if (state.marks.size() >= kSetupMarks && !state.marks.contains(tag) && !script_mark(tag)) {
      send(ctx.emit, ctx.job, "line", std::string(line));
      keep_line(state, std::string(line));
      return;
    }
    state.marks[tag] = value;
  }
}

// Returns an empty string on failure. mkdtemp replaces the X characters in place and creates the
// folder with access for its owner alone.
std::string make_private_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  std::string tmpl = (base / "ondrel-setup-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

}  // namespace

Json SetupProgress::to_json() const {
  Json j = Json::object();
  j["job"] = job;
  j["kind"] = kind;
  j["text"] = text;
  j["done"] = done;
  j["total"] = total;
  return j;
}

// The emitter keeps a reference to `app`, so the handle must outlive every job that uses it.
SetupEmitter emit_setup_progress(AppHandle& app) {
  return [&app](const SetupProgress& p) { app.emit(events::remote_setup, {p.job, p.kind, p.text, p.done, p.total}); };
}

std::string setup_time_limit_sentence(std::chrono::seconds limit) {
  long long n = limit.count();
  std::string unit = " second";
  // Whole minutes are rounded down: 59 gives "59 seconds", 60 gives "1 minute" and 150 gives "2
  // minutes".
  if (n > 59) {
    n /= 60;
    unit = " minute";
  }
  return "This took longer than " + std::to_string(n) + unit + (n == 1 ? "" : "s") + " and was stopped.";
}

std::string setup_time_limit_text(std::chrono::seconds limit) { return setup_time_limit_sentence(limit); }

// Splits at the first space only: "@@warn a b" becomes "warn" and "a b", and "@@made" becomes
// "made" with an empty text. A tag with a character outside letters, digits and underscore gives
// nothing.
std::optional<std::pair<std::string, std::string>> parse_marker(std::string_view line) {
  if (!line.starts_with("@@")) return std::nullopt;
  std::string_view rest = line.substr(2);
  size_t sp = rest.find(' ');
  std::string_view tag = rest.substr(0, sp);
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  std::string text = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1));
  return std::pair(std::string(tag), std::move(text));
}

// Makes terminal output readable as plain text: "ESC[32mok ESC[0m" comes out as "ok". Decoding
// comes first, so the later steps can walk whole code points even when the input holds broken
// UTF-8.
std::string clean_setup_line(std::string_view raw) {
  std::string decoded = text::utf8_lossy(raw);
  std::string out;
  out.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size();) {
    unsigned char c = static_cast<unsigned char>(decoded[i]);
    if (c == 0x1B) {
      if (i + 1 >= decoded.size()) break;
      char kind = decoded[i + 1];
      size_t j = i + 2;
      if (kind == '[') {
        while (j < decoded.size() && !((decoded[j] >= 'a' && decoded[j] <= 'z') ||
                                       (decoded[j] >= 'A' && decoded[j] <= 'Z') || decoded[j] == '~'))
          ++j;
        // Skips the closing character as well; the minimum keeps the index inside the text when
        // the sequence is cut off, in which case the rest of the line is dropped.
        i = std::min(j + 1, decoded.size());
      } else if (kind == ']') {
        while (j < decoded.size() && decoded[j] != '\a') ++j;
        i = std::min(j + 1, decoded.size());
      } else {
        // ESC and the one character after it (a whole UTF-8 sequence).
        size_t k = i + 1;
        text::next_code_point(decoded, k);
        i = k;
      }
      continue;
    }
    size_t start = i;
    char32_t cp = text::next_code_point(decoded, i);
    // Drops control characters except the tab, including the range 0x7F to 0x9F, which is tested
    // on the code point because those above 0x7F take two bytes in UTF-8.
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) continue;
    out.append(decoded, start, i - start);
  }
  return std::string(text::trim(out));
}

void interpret_setup_line(const SetupLineContext& ctx, std::string_view raw, SetupLineState& state) {
  std::string line = clean_setup_line(raw);
  if (line.empty()) return;
  if (line.starts_with("@@") && line.size() > 1) return handle_marker(ctx, line, state);
  if (auto percent = git_overall_percent(line)) {
    auto now = Clock::now();
    // An overall 100 passes the throttle, so the bar can reach its end even right after another
    // event.
    if (now - state.last_progress > kProgressEvery || *percent == 100) {
      send(ctx.emit, ctx.job, "progress", line, *percent, 100);
      state.last_progress = now;
    }
    // Intermediate percentages are shown but not kept. A phase's closing line goes on as plain
    // text too: "Receiving objects: 100%" is 90 overall, yet it is kept.
    if (line.find("100%") == std::string::npos) return;
  }
  send(ctx.emit, ctx.job, "line", line);
  keep_line(state, std::move(line));
}

// Blocks until the job is over, so it belongs on a thread that may wait. A script that ends with a
// non-zero code still returns an output, with its success flag false; the error side is for a
// failed start, a cancel, a stop by this function or a failed login.
std::expected<SetupJobOutput, Failure> setup_run_with_progress(const SetupEmitter& emit,
                                                               std::optional<SetupJobHost> host, const std::string& job,
                                                               process::Command cmd, std::string input,
                                                               std::chrono::seconds limit) {
  const bool local = !host;
  // A job here gets a private folder for the files it may ask the
  // application to write ("firm.ok", "up.ok").
  std::string private_dir = local ? make_private_dir() : std::string();
  // Without it the job could not be confirmed when it asks to swap, so it
  // does not start at all.
  if (local && private_dir.empty())
    return std::unexpected(Failure(ErrorCode::none, "No private temporary folder could be made; nothing was changed."));
  // Removes the folder and its files on every return path, a failed start included.
  struct DirGuard {
    std::string p;
    ~DirGuard() {
      std::error_code ec;
      if (!p.empty()) fs::remove_all(p, ec);
    }
  } dir_guard{private_dir};
  // Tells the script where its private folder is; the "firm" and "upcheck" marks must name files
  // by exactly this path.
  if (!private_dir.empty()) cmd.env("ONDREL_SETUP_DIR", private_dir);

  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!child)
    return std::unexpected(local ? child.error().prefixed("bash: ")
                                 : Failure(child.error().code, host->start_failure(child.error().sentence)));

  auto row = std::make_shared<SetupJobRow>();
  // The row is filled before it enters the table, so a cancel that finds it sees the host and the
  // local pid.
  row->host = host;
  row->local_pid = child->pid();
  {
    std::lock_guard lk(g_jobs_mu);
    g_jobs[job] = row;
  }

  // Input is written from a second thread because a child that blocks on a full output pipe stops
  // reading; writing it all here before reading could leave both sides waiting.
  std::thread feeder(process::feed_stdin, std::move(child->stdin_pipe()), std::move(input));
  auto [err_tx, err_rx] = make_channel<std::string>();
  std::thread err_reader([pipe = std::move(child->stderr_pipe()), tx = std::move(err_tx)]() mutable {
    std::string all = process::read_pipe_to_end(std::move(pipe));
    // Keeps the end of the text, where the final error usually stands.
    if (all.size() > kStderrKept) all.erase(0, all.size() - kStderrKept);
    tx.send(std::move(all));
  });
  UniqueFd out = std::move(child->stdout_pipe());
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);

  SetupLineState state;
  // Set one second back so that the first progress event is not held up by the throttle.
  state.last_progress = Clock::now() - std::chrono::seconds(1);
  SetupLineContext ctx{emit, job, local, private_dir, row};
  std::string gathered;
  auto take_bytes = [&](std::string_view bytes) {
    for (char c : bytes) {
      // A carriage return ends a line too, since git redraws its progress with it. The empty line
      // between "\r" and "\n" is dropped by interpret_setup_line.
      if (c == '\n' || c == '\r') {
        interpret_setup_line(ctx, gathered, state);
        gathered.clear();
      } else {
        gathered += c;
        // A line without an end is handled in pieces of kSetupLineBytes, which bounds the memory
        // it can take.
        if (gathered.size() >= kSetupLineBytes) {
          interpret_setup_line(ctx, gathered, state);
          gathered.clear();
        }
      }
    }
  };
  bool out_open = true;
  // One read of what is waiting (at most `wait`): false when nothing came.
  auto read_some = [&](std::chrono::milliseconds wait) {
    if (!out_open) return false;
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[kReadPiece];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
      out_open = false;
      return false;
    }
    take_bytes(std::string_view(buf, static_cast<size_t>(n)));
    return true;
  };

  const auto start = Clock::now();
  auto last_look = start;
  std::optional<process::ExitStatus> status;
  bool ended_itself = false;
  for (;;) {
    bool got = read_some(out_open ? kIdleWait : std::chrono::milliseconds(0));
    auto now = Clock::now();
    // Even while output flows, the exit, the cancel and the time limit are
    // looked at every 100 ms.
    if (got && now - last_look < kLookEvery) continue;
    last_look = now;
    bool cancelled = false;
    bool look_failed = false;
    {
      std::lock_guard lk(g_jobs_mu);
      // Reaping the child and clearing its pid happen under one lock. Otherwise setup_cancel could
      // signal a pid that the system had already given to another process.
      auto st = child->try_wait();
      if (!st) look_failed = true;
      else if (*st) {
        status = *st;
        row->local_pid.reset();
      }
      cancelled = row->cancelled;
    }
    if (status) {
      ended_itself = true;
      break;
    }
    if (look_failed || cancelled || now - start >= limit) break;
    // With the output closed, read_some returns at once, so this pause keeps the loop from
    // spinning while the child still runs.
    if (!out_open) std::this_thread::sleep_for(kIdleWait);
  }

  if (!ended_itself) {
    if (local) {
      {
        std::lock_guard lk(g_jobs_mu);
        row->local_pid.reset();
      }
      // Asks the whole group to end and gives the child up to three seconds to tidy up before the
      // KILL below.
      child->kill_group(SIGTERM);
      auto until = Clock::now() + kTermGrace;
      while (Clock::now() < until) {
        auto st = child->try_wait();
        if (!st || *st) break;
        std::this_thread::sleep_for(kIdleWait);
      }
    }
    // A host job ends only its local ssh here; ending the script's session
    // on the host is the cancel's work. The KILL goes to the child alone.
    child->signal(SIGKILL);
    status = child->wait();
  }

  // Output may still wait in the pipe after the exit. The time bound is needed because a
  // descendant that holds the pipe open would keep its end from ever coming.
  auto drain_until = Clock::now() + kDrainFor;
  while (out_open && Clock::now() < drain_until) read_some(std::chrono::milliseconds(50));
  // Handles a last line that came without a line end.
  for (size_t at = 0; at < gathered.size();) {
    size_t end = gathered.find_first_of("\r\n", at);
    interpret_setup_line(ctx, std::string_view(gathered).substr(at, end - at), state);
    at = end == std::string::npos ? gathered.size() : end + 1;
  }

  bool cancelled;
  {
    std::lock_guard lk(g_jobs_mu);
    cancelled = row->cancelled;
    // The entry goes with the job's end, even when a later job of the same id
    // had taken its place.
    g_jobs.erase(job);
  }
  out.reset();
  feeder.join();
  std::string err_text;
  // Waits on the channel and not on the thread, because a join has no time limit.
  if (auto item = err_rx.recv_for(kDrainFor); item.value) err_text = process::utf8_lossy(*item.value);
  // A descendant that still holds standard error keeps its reader; it ends
  // with the pipe.
  err_reader.detach();
  send(emit, job, "end");

  // Tested first, since a cancelled job may have ended by the signal or been stopped by the loop,
  // and both should report the cancel.
  if (cancelled)
    return std::unexpected(Failure(ErrorCode::cancelled, "Cancelled. Nothing half-done was left in place."));
  if (!ended_itself) return std::unexpected(setup_time_limit_sentence(limit));
  // ssh uses 255 for its own errors, but a script can exit with 255 as well. Having no kept lines
  // is what tells a failed login apart.
  if (!local && status->exited && status->code == 255 && state.lines.empty())
    return std::unexpected(host->login_failure(std::string(text::trim(err_text))));
  return SetupJobOutput{std::move(state.lines), std::move(state.marks), status->success()};
}

// Returns false when no job has this id. True means that the job was found, not that it has
// stopped; for a firm job nothing is done.
bool setup_cancel(const std::string& job) {
  std::optional<SetupJobHost> host;
  std::optional<uint32_t> remote_pid;
  std::optional<pid_t> local_pid;
  {
    std::lock_guard lk(g_jobs_mu);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end()) return false;
    // A firm job is past cancelling. A second cancel signals again: the
    // host's session may have become known since the first.
    if (it->second->firm) return true;
    auto& row = *it->second;
    row.cancelled = true;
    if (!row.host) {
      // A negative pid addresses the process group. The test above 1 matters because kill(-1)
      // would signal every process the user may signal, and kill(0) the application's own group.
      if (row.local_pid && *row.local_pid > 1) ::kill(-*row.local_pid, SIGTERM);
      return true;
    }
    host = row.host;
    remote_pid = row.remote_pid;
    local_pid = row.local_pid;
  }
  // Works on copies taken under the lock, so the job's own loop, which needs the mutex at every
  // look, is not held up. The session on the host is ended before the local ssh is told to stop.
  if (remote_pid && *remote_pid > 1) host->end_session(*remote_pid);
  if (local_pid && *local_pid > 1) ::kill(*local_pid, SIGTERM);
  return true;
}

void cancel_setup_job(const std::string& job) { (void)setup_cancel(job); }

}  // namespace ondrel

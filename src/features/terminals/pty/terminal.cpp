#include "features/terminals/pty/terminal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "features/terminals/keeper/keeper_files.hpp"
#include "app/app_handle.hpp"
#include "features/terminals/osc_status/osc_status.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

extern char** environ;

namespace ondrel {

namespace {

constexpr size_t kReadChunk = 65536;
// Input waiting for a program that does not read; typing beyond it is refused.
constexpr size_t kWriterQueueMax = 4u << 20;
constexpr const char* kNotReading =
    "The session's program is not reading what you type, so this input was not sent.";

std::string errno_text(int e) { return std::strerror(e); }

// ---- writer

struct WriterState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued = 0;
  std::string error;
  bool closed = false;
  UniqueFd fd;
};

// Blocking writes on a thread of its own: a program that stops reading
// holds up only this thread. When the program's side of the terminal
// closes, a blocked write fails and the thread ends.
void writer_loop(std::shared_ptr<WriterState> st) {
  while (true) {
    std::string chunk;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->closed || !st->queue.empty(); });
      if (st->closed) return;
      chunk = std::move(st->queue.front());
      st->queue.pop_front();
    }
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = ::write(st->fd.get(), chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(st->mu);
      st->error = errno_text(n < 0 ? errno : EIO);
      st->queue.clear();
      st->queued = 0;
      return;
    }
    std::lock_guard lk(st->mu);
    st->queued -= chunk.size();
  }
}

class PtyWriter : public ByteSink {
 public:
  explicit PtyWriter(std::shared_ptr<WriterState> st) : st_(std::move(st)) {}
  ~PtyWriter() override {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
  }
  std::string write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    std::lock_guard lk(st_->mu);
    if (!st_->error.empty()) return st_->error;
    if (st_->queued + bytes.size() > kWriterQueueMax) return kNotReading;
    st_->queue.emplace_back(bytes);
    st_->queued += bytes.size();
    st_->cv.notify_one();
    return {};
  }

 private:
  std::shared_ptr<WriterState> st_;
};

// ---- process start

struct StartedPty {
  UniqueFd master;
  pid_t child = -1;
};

// The child side between fork and exec: only calls that are safe there.
[[noreturn]] void exec_child(int slave, int master, int report, const char* cwd, const char* path, char** argv,
                             char** envp) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  if (slave > 2) ::close(slave);
  ::close(master);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  int e = 0;
  if (::chdir(cwd) != 0) {
    e = errno;
  } else {
    ::execve(path, argv, envp);
    e = errno;
  }
  [[maybe_unused]] auto r = ::write(report, &e, sizeof e);
  ::_exit(127);
}

std::expected<StartedPty, std::string> open_app_pty(const TerminalLaunch& l, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_row = std::max<uint16_t>(rows, 2);
  ws.ws_col = std::max<uint16_t>(cols, 10);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return std::unexpected("openpty: " + errno_text(errno));
  UniqueFd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (l.argv.empty()) return std::unexpected("empty command");

  // Everything the child needs is built before the fork.
  std::vector<std::string> env = terminal_environment(l.env);
  std::string path = process::resolve_program(l.argv[0], env);
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = l.cwd.empty() ? "/" : l.cwd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected("spawn: " + errno_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("spawn: " + errno_text(errno));
  if (pid == 0) exec_child(slave, master, report[1], cwd.c_str(), path.c_str(), argv.data(), envp.data());
  report_write.reset();
  s.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("spawn: " + errno_text(child_errno));
  }
  return StartedPty{std::move(m), pid};
}

// ---- ending a removed entry

void end_entry(TerminalSession& entry) {
  if (auto* in_app = std::get_if<InAppSide>(&entry.side)) {
    // The child is ours and unreaped until the wait below, so its process
    // group cannot have been handed to another program.
    if (in_app->child > 1) {
      kill_process_signal(SIGHUP, in_app->child);
      ::kill(in_app->child, SIGKILL);
      while (::waitpid(in_app->child, nullptr, 0) < 0 && errno == EINTR) {
      }
      in_app->child = -1;
    }
  } else {
    auto& keeper = std::get<KeeperSide>(entry.side);
    if (entry.pid) kill_process_signal(SIGHUP, static_cast<pid_t>(*entry.pid));
    if (keeper.socket_fd >= 0) {
      std::string stop = encode_keeper_frame(2, {});
      [[maybe_unused]] auto r = ::write(keeper.socket_fd, stop.data(), stop.size());
    }
  }
}

// Takes the id's entry out and ends it, only while it is the given start.
void end_if_current(TerminalTable& table, std::string_view id, uint64_t generation) {
  std::optional<TerminalSession> ours;
  {
    std::lock_guard lk(table.sessions->mu);
    auto it = table.sessions->map.find(id);
    if (it != table.sessions->map.end() && it->second.serial == generation) {
      ours.emplace(std::move(it->second));
      table.sessions->map.erase(it);
    }
  }
  if (ours) end_entry(*ours);
}

// ---- reader

struct ReaderContext {
  AppHandle* app = nullptr;
  std::string id;
  uint64_t generation = 0;
  std::optional<uint32_t> pid;
  UniqueFd source;
  std::shared_ptr<SharedSessions> sessions;
};

void terminal_reader(ReaderContext ctx) {
  std::string thread_name = ("pty-" + ctx.id).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), thread_name.c_str());
  std::vector<char> buf(kReadChunk, 0);
  auto watcher = status_watcher_new(*ctx.app, ctx.id);
  while (true) {
    ssize_t n = ::read(ctx.source.get(), buf.data(), buf.size());
    if (n > 0) {
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      emit_pty_output(*ctx.app, ctx.id, chunk);
      status_watcher_feed(watcher, chunk);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output, or a read error (the program's side closed)
  }
  ctx.source.reset();

  bool newest = true;
  {
    std::lock_guard lk(ctx.sessions->mu);
    if (ctx.pid) {
      auto it = ctx.sessions->map.find(ctx.id);
      if (it != ctx.sessions->map.end() && it->second.serial == ctx.generation)
        if (auto* keeper = std::get_if<KeeperSide>(&it->second.side)) keeper->ended->store(true);
    }
    auto latest = ctx.sessions->latest_start.find(ctx.id);
    newest = latest == ctx.sessions->latest_start.end() || latest->second == ctx.generation;
  }
  note_session_ended(ctx.id);
  // A terminal that a newer start of the same id replaced ends silently, so
  // its end never reads as the end of the new one.
  if (newest) ctx.app->emit("pty-exit", Json{{"id", ctx.id}});
}

std::expected<std::optional<uint32_t>, std::string> install_terminal(TerminalTable& table, AppHandle& app,
                                                                     const std::string& id, const TerminalLaunch& l,
                                                                     uint64_t generation, StartedPty started) {
  const pid_t child = started.child;
  auto give_up = [&](std::string why) -> std::unexpected<std::string> {
    TerminalSession doomed;
    InAppSide side;
    side.child = child;
    doomed.side = std::move(side);
    end_entry(doomed);
    return std::unexpected(std::move(why));
  };
  int reader_fd = ::fcntl(started.master.get(), F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return give_up("reader: " + errno_text(errno));
  UniqueFd reader(reader_fd);
  int writer_fd = ::fcntl(started.master.get(), F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return give_up("writer: " + errno_text(errno));
  auto wstate = std::make_shared<WriterState>();
  wstate->fd.reset(writer_fd);
  try {
    std::thread(writer_loop, wstate).detach();
  } catch (const std::system_error& e) {
    return give_up(std::string("thread: ") + e.what());
  }

  std::optional<uint32_t> pid;
  if (child > 0) pid = static_cast<uint32_t>(child);
  std::optional<TerminalSession> replaced;
  {
    std::lock_guard lk(table.sessions->mu);
    TerminalSession entry;
    auto old = table.sessions->map.find(id);
    if (old != table.sessions->map.end()) {
      entry.pending_input = std::exchange(old->second.pending_input, {});
      replaced.emplace(std::move(old->second));
      table.sessions->map.erase(old);
    }
    entry.host = l.host;
    entry.pid = pid;
    entry.writer = std::make_unique<PtyWriter>(wstate);
    InAppSide side;
    side.master_fd = started.master.release();
    side.child = child;
    entry.side = std::move(side);
    entry.serial = generation;
    entry.cols = l.cols;
    entry.rows = l.rows;
    table.sessions->map.emplace(id, std::move(entry));
  }
  if (replaced) end_entry(*replaced);

  ReaderContext ctx{&app, id, generation, pid, std::move(reader), table.sessions};
  try {
    std::thread(terminal_reader, std::move(ctx)).detach();
  } catch (const std::system_error& e) {
    // Without a reader nobody would see the program's output or its end.
    end_if_current(table, id, generation);
    return std::unexpected(std::string("thread: ") + e.what());
  }
  return pid;
}

// ---- one start per id at a time

std::mutex g_start_locks_mu;
std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> g_start_locks;

std::shared_ptr<std::mutex> start_lock_for(const std::string& id) {
  std::lock_guard lk(g_start_locks_mu);
  std::erase_if(g_start_locks, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = g_start_locks[id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// ---- ended session list

std::mutex g_ended_mu;
std::vector<std::string> g_ended;

}  // namespace

bool is_stripped_terminal_var(std::string_view name) {
  if (name.starts_with("CLAUDE_")) return name != "CLAUDE_CONFIG_DIR";
  static constexpr std::string_view kOurs[] = {"CLAUDECODE",        "ONDREL_AGENT",      "ONDREL_ACTIVE",
                                               "ONDREL_WRAPPED",    "ONDREL_EXEC_DEPTH", "ONDREL_SESSION_ID"};
  return std::find(std::begin(kOurs), std::end(kOurs), name) != std::end(kOurs);
}

std::vector<std::string> terminal_environment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!is_stripped_terminal_var(name_of(entry))) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    std::erase_if(out, [&](const std::string& e) { return name_of(e) == name; });
    out.push_back(name + "=" + value);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

void emit_pty_output(AppHandle& app, std::string_view id, std::string_view bytes) {
  Json payload = Json::object();
  payload["id"] = std::string(id);
  payload["data"] = base64_encode(bytes);
  app.emit("pty-output", payload);
}

void kill_process_signal(int sig, pid_t pid) {
  if (pid <= 1 || sig <= 0) return;
  ::kill(-pid, sig);
}

std::expected<std::optional<uint32_t>, std::string> start_pty_session(TerminalTable& table, AppHandle& app,
                                                                      const std::string& id, TerminalLaunch launch,
                                                                      const std::function<bool()>& still_wanted) {
  auto lock = start_lock_for(id);
  std::lock_guard serial(*lock);
  const uint64_t generation = next_terminal_serial();
  {
    std::lock_guard lk(table.sessions->mu);
    table.sessions->latest_start[id] = generation;
  }
  // Kept sessions in a keeper process come with the keeper; until then every
  // terminal runs in the application.
  kill_pty_session(table, id);
  auto started = open_app_pty(launch, launch.cols, launch.rows);
  if (!started) return std::unexpected(started.error());
  auto pid = install_terminal(table, app, id, launch, generation, std::move(*started));
  if (!pid) return pid;
  if (still_wanted && !still_wanted()) {
    end_if_current(table, id, generation);
    return std::unexpected("start cancelled");
  }
  return pid;
}

std::optional<std::string> kill_pty_session(TerminalTable& table, std::string_view id) {
  std::optional<TerminalSession> entry;
  {
    std::lock_guard lk(table.sessions->mu);
    auto it = table.sessions->map.find(id);
    if (it == table.sessions->map.end()) return std::nullopt;
    entry.emplace(std::move(it->second));
    table.sessions->map.erase(it);
  }
  end_entry(*entry);
  if (std::holds_alternative<KeeperSide>(entry->side) && table.keeper_launch)
    remove_keeper_files(table.keeper_launch->kept_dir, keeper_key(id));
  return entry->host;
}

std::expected<void, std::string> write_to_terminal(TerminalTable& table, std::string_view id,
                                                   std::string_view bytes) {
  std::lock_guard lk(table.sessions->mu);
  auto it = table.sessions->map.find(id);
  if (it == table.sessions->map.end()) return std::unexpected("no such session");
  auto& s = it->second;
  const bool room = s.pending_input.size() + bytes.size() <= kPendingInputMax;
  if (s.down) {
    if (!room)
      return std::unexpected(
          "The connection is down and the typed input is full; it is sent once the session is back.");
    s.pending_input.append(bytes);
    return {};
  }
  std::string err = s.writer ? s.writer->write(bytes) : "no such session";
  if (err.empty()) return {};
  if (s.host && room) {
    s.down = true;
    s.pending_input.append(bytes);
    return {};
  }
  return std::unexpected(err);
}

std::expected<void, std::string> resize_terminal(TerminalTable& table, std::string_view id, uint16_t cols,
                                                 uint16_t rows) {
  std::lock_guard lk(table.sessions->mu);
  auto it = table.sessions->map.find(id);
  if (it == table.sessions->map.end()) return std::unexpected("no such session");
  auto& s = it->second;
  s.cols = cols;
  s.rows = rows;
  if (auto* in_app = std::get_if<InAppSide>(&s.side)) {
    winsize ws{};
    ws.ws_row = std::max<uint16_t>(rows, 2);
    ws.ws_col = std::max<uint16_t>(cols, 10);
    if (::ioctl(in_app->master_fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  auto& keeper = std::get<KeeperSide>(s.side);
  std::string frame = encode_resize_frame(cols, rows);
  if (::send(keeper.socket_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    return std::unexpected(errno_text(errno));
  return {};
}

void note_session_ended(std::string_view id) {
  std::lock_guard lk(g_ended_mu);
  g_ended.emplace_back(id);
}

std::vector<std::string> noted_ended_sessions() {
  std::lock_guard lk(g_ended_mu);
  return g_ended;
}

void end_noted_sessions(TerminalTable* table) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(g_ended_mu);
    ids.swap(g_ended);
  }
  if (!table) return;
  for (const auto& id : ids) kill_pty_session(*table, id);
}

}  // namespace ondrel

#include "features/terminals/pty/terminal.hpp"

#include <fcntl.h>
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
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "app_api/app_handle.hpp"
#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
#include "features/terminals/keeper/keeper_client.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/osc_status/osc_status.hpp"
#include "features/terminals/pty/session_end.hpp"
#include "features/terminals/service_state.hpp"
#include "features/terminals/sessions.hpp"
#include "features/updates/running_marker.hpp"

extern char** environ;

namespace ondrel {

namespace {

constexpr size_t kReadChunk = 65536;
// Input waiting for a program that does not read; typing beyond it is refused.
constexpr size_t kWriterQueueMax = 4u << 20;
constexpr const char* kNotReading = "The session's program is not reading what you type, so this input was not sent.";
constexpr const char* kProgramEnded = "The session's program has ended, so this input was not sent.";

std::string errno_text(int e) { return std::strerror(e); }

// ---- writer

struct WriterState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued = 0;
  std::string error;
  // What a failed write did not send: the rest of its chunk and the queue
  // behind it, in order.
  std::string unsent;
  bool closed = false;
  // A keeper connection: sends never raise SIGPIPE, and what was queued
  // before the close (the stop frame last) still goes out.
  bool socket = false;
  UniqueFd fd;
  // A keeper connection's frames must not interleave: the thread has a
  // chunk on the way, or the queue's first chunk ends one partly sent.
  bool sending = false;
  bool front_started = false;
  // A resize is not typed input: it goes ahead of what waits, the latest
  // size only; `resize_rest` ends a resize frame partly sent.
  std::string resize;
  std::string resize_rest;
};

// What the writer thread sends next, taken under the state's mutex; none
// when nothing waits. `typed` tells whether it counts as queued input.
std::optional<std::string> next_chunk(WriterState& st, bool& typed) {
  typed = false;
  if (!st.resize_rest.empty()) return std::exchange(st.resize_rest, {});
  if (!st.resize.empty() && !st.front_started) return std::exchange(st.resize, {});
  if (st.queue.empty()) return std::nullopt;
  std::string chunk = std::move(st.queue.front());
  st.queue.pop_front();
  st.front_started = false;
  typed = true;
  return chunk;
}

// Blocking writes on a thread of its own: a program that stops reading
// holds up only this thread. When the program's side of the terminal
// closes, a blocked write fails and the thread ends.
void writer_loop(std::shared_ptr<WriterState> st) {
  while (true) {
    std::string chunk;
    bool typed = false;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk,
                  [&] { return st->closed || !st->queue.empty() || !st->resize.empty() || !st->resize_rest.empty(); });
      if (st->closed && !st->socket) return;
      auto next = next_chunk(*st, typed);
      if (!next) return;
      chunk = std::move(*next);
      st->sending = true;
    }
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = st->socket ? ::send(st->fd.get(), chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL)
                             : ::write(st->fd.get(), chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(st->mu);
      st->error = errno_text(n < 0 ? errno : EIO);
      st->unsent = typed ? chunk.substr(done) : std::string();
      for (auto& rest : st->queue) st->unsent += rest;
      st->queue.clear();
      st->queued = 0;
      st->sending = false;
      return;
    }
    std::lock_guard lk(st->mu);
    st->sending = false;
    if (typed) st->queued -= chunk.size();
  }
}

// Sends at once what it can on a keeper connection without waiting: the
// bytes not taken, or the send's error.
std::expected<std::string_view, std::string> send_now(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::unexpected(errno_text(n < 0 ? errno : EIO));
  }
  return bytes;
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
    return queue(bytes);
  }
  // Takes what a failed write left unsent.
  std::string take_unsent() {
    std::lock_guard lk(st_->mu);
    return std::exchange(st_->unsent, std::string());
  }

 protected:
  // `typed`: typed input, refused beyond the bound; a keeper's control
  // frame is never refused for room (a stop must reach a full line).
  std::string queue(std::string_view bytes, bool typed = true) {
    std::lock_guard lk(st_->mu);
    if (!st_->error.empty()) return st_->error;
    if (typed && st_->queued + bytes.size() > kWriterQueueMax) return kNotReading;
    // A keeper connection with nothing in line takes what it can at once,
    // so that a broken connection answers this write; the rest waits.
    if (st_->socket && idle() && st_->queue.empty() && st_->resize.empty()) {
      auto rest = send_now(st_->fd.get(), bytes);
      if (!rest) return st_->error = rest.error();
      if (rest->empty()) return {};
      st_->front_started = rest->size() < bytes.size();
      bytes = *rest;
    }
    st_->queue.emplace_back(bytes);
    st_->queued += bytes.size();
    st_->cv.notify_one();
    return {};
  }
  // A keeper connection's resize: sent at once when no frame is partly on
  // the way, so that its send's error answers it; else it goes next, in
  // place of a resize still waiting.
  std::string queue_resize(std::string frame) {
    std::lock_guard lk(st_->mu);
    if (!st_->error.empty()) return st_->error;
    if (idle() && !st_->front_started) {
      st_->resize.clear();
      auto rest = send_now(st_->fd.get(), frame);
      if (!rest) return st_->error = rest.error();
      if (rest->empty()) return {};
      if (rest->size() < frame.size()) {
        st_->resize_rest = *rest;
        st_->cv.notify_one();
        return {};
      }
    }
    st_->resize = std::move(frame);
    st_->cv.notify_one();
    return {};
  }

 private:
  bool idle() const { return !st_->closed && !st_->sending && st_->resize_rest.empty(); }
  std::shared_ptr<WriterState> st_;
};

// Typed input to a keeper as input frames; resize and stop frames travel
// the same writer so frames never interleave on the connection.
class KeeperWriter : public PtyWriter {
 public:
  using PtyWriter::PtyWriter;
  std::string write(std::string_view bytes) override {
    std::string frames;
    for (size_t at = 0; at < bytes.size(); at += keeper::kFrameMax)
      frames += encode_keeper_frame(keeper::kInput, bytes.substr(at, keeper::kFrameMax));
    return frames.empty() ? std::string() : queue(frames);
  }
  std::string stop() { return queue(encode_keeper_frame(keeper::kStop, {}), false); }
  std::string resize(uint16_t cols, uint16_t rows) { return queue_resize(encode_resize_frame(cols, rows)); }
};

}  // namespace

// ---- output waiting for the pages

// What a terminal's reader handed to the pages and they have not taken in
// yet. The reader waits while it is over the bound, so a program that
// prints faster than the page shows blocks on its writes, as in a real
// terminal; once the terminal is ended nothing holds its reader any more.
struct OutputGate {
  std::mutex mu;
  std::condition_variable cv;
  size_t in_flight = 0;
  bool ended = false;

  void wait_for_room() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended || in_flight < kOutputInFlightMax; });
  }
  void sent(size_t n) {
    std::lock_guard lk(mu);
    in_flight += n;
  }
  void taken_in(size_t n) {
    std::lock_guard lk(mu);
    in_flight -= n;
    cv.notify_all();
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  bool is_ended() {
    std::lock_guard lk(mu);
    return ended;
  }
  bool has_room() {
    std::lock_guard lk(mu);
    return in_flight < kOutputInFlightMax;
  }
};

namespace {

std::shared_ptr<OutputGate> register_output_gate(TerminalsState& st, uint64_t generation) {
  auto gate = std::make_shared<OutputGate>();
  std::lock_guard lk(st.gates_mu);
  st.gates[generation] = gate;
  return gate;
}

void end_output_gate(TerminalsState& st, uint64_t generation) {
  std::shared_ptr<OutputGate> gate;
  {
    std::lock_guard lk(st.gates_mu);
    auto it = st.gates.find(generation);
    if (it == st.gates.end()) return;
    gate = std::move(it->second);
    st.gates.erase(it);
  }
  gate->end();
}

// ---- ending what a terminal runs

// How long the processes of an ended terminal have to end on the hangup.
constexpr auto kHangupGrace = std::chrono::milliseconds(500);
// How long a keeper told to stop has to end its terminal's session.
constexpr auto kKeeperStopWait = std::chrono::seconds(2);

// Ends the terminal session a child of ours leads and reaps the child.
// Unreaped until then, its session cannot have passed to another program.
void end_own_session(pid_t child) {
  if (child < 2) return;
  end_terminal_session(child, kHangupGrace);
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ---- ending a removed entry

void end_entry(TerminalsState& st, TerminalSession& entry) {
  end_output_gate(st, entry.serial);
  if (auto* in_app = std::get_if<InAppSide>(&entry.side)) {
    end_own_session(in_app->child);
    in_app->child = -1;
  } else {
    // The keeper ends the terminal's session, and only the keeper: a
    // hang-up from here as well would reach the shell beside the keeper's.
    // With a writer the stop goes behind what it has in line, never
    // beside it: a frame sent here could land inside one on its way, and
    // a blocking send into a full line would never come back.
    auto& keeper = std::get<KeeperSide>(entry.side);
    std::string stop = encode_keeper_frame(keeper::kStop, {});
    auto* w = dynamic_cast<KeeperWriter*>(entry.writer.get());
    const bool told = w ? w->stop().empty()
                        : keeper.socket_fd >= 0 &&
                              ::send(keeper.socket_fd, stop.data(), stop.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                                  static_cast<ssize_t>(stop.size());
    if (!entry.pid) return;
    const auto leader = static_cast<pid_t>(*entry.pid);
    // A keeper that cannot be told: its session is ended from here.
    if (!told) return end_terminal_session(leader, kHangupGrace);
    // Nor is a keeper that is still handing typed input to a program that
    // does not read it, the stop behind that input, left to keep the
    // session: what still runs of it a while later is ended from here
    // (nothing, once the keeper has ended it).
    (void)start_named_thread("pty-stop", [leader] {
      std::this_thread::sleep_for(kKeeperStopWait);
      end_terminal_session(leader, kHangupGrace);
    });
  }
}

// Takes the id's entry out and ends what it runs (kill_pty_session).
std::optional<std::string> kill_session(TerminalsState& st, TerminalTable& table, std::string_view id);

// ---- the listener told when a terminal ends for good

void tell_terminal_ended(TerminalsState& st, const std::string& id, const std::optional<std::string>& host) {
  std::function<void(const std::string&, const std::optional<std::string>&)> listener;
  {
    std::lock_guard lk(st.ended_listener_mu);
    listener = st.ended_listener;
  }
  if (listener) listener(id, host);
}

void note_ended(TerminalsState& st, std::string_view id) {
  std::lock_guard lk(st.ended_mu);
  st.ended.emplace_back(id);
}

// ---- reader

struct ReaderContext {
  AppHandle* app = nullptr;
  std::string id;
  uint64_t generation = 0;
  std::optional<uint32_t> pid;
  UniqueFd source;
  std::shared_ptr<SharedSessions> sessions;
  std::shared_ptr<OutputGate> gate;
  // A keeper connection that a keeper let go (it drops a reader that falls
  // behind) while the session runs on: the next connection, or none.
  std::function<std::optional<UniqueFd>()> reattach;
  // Host sessions only: the launch to reconnect with, and the last output
  // (the start-failure line of the host's launch script stands in it).
  std::shared_ptr<const TerminalLaunch> launch;
  std::string tail;
  int reconnect_rounds = 0;  // in a row, each connection held under a minute
  // The terminals' state the terminal was started in.
  std::shared_ptr<TerminalsState> owner;
};

// A writer (and its thread) on a copy of the master.
std::unique_ptr<ByteSink> new_pty_writer(int master_fd) {
  int fd = ::fcntl(master_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto wstate = std::make_shared<WriterState>();
  wstate->fd.reset(fd);
  if (!start_named_thread("pty-writer", [wstate] { writer_loop(wstate); })) return nullptr;
  return std::make_unique<PtyWriter>(wstate);
}

// Output the reader shows itself, handed out like the program's.
void show_output(ReaderContext& ctx, const std::string& stream, std::string_view bytes) {
  ctx.gate->sent(bytes.size());
  auto taken_in = [gate = ctx.gate, size = bytes.size()] { gate->taken_in(size); };
  if (!ctx.app->stream_output(stream, bytes, taken_in)) emit_pty_output(*ctx.app, ctx.id, bytes, taken_in);
}

// How a host session's attached terminal ended.
struct HostEnd {
  std::optional<UniqueFd> next;       // reattached: read on from here
  bool silent = false;                // the session was ended or replaced meanwhile
  std::optional<std::string> reason;  // the host could not start the session
  bool given_up = false;              // too many lost links in a row: its agent may run on
};

// Runs `f` on the session's entry while it is still this reader's start;
// false when it is gone or was replaced.
template <class F>
bool with_own_entry(ReaderContext& ctx, F f) {
  std::lock_guard lk(ctx.sessions->mu);
  auto it = ctx.sessions->map.find(ctx.id);
  if (it == ctx.sessions->map.end() || it->second.serial != ctx.generation) return false;
  f(it->second);
  return true;
}

// Whether the terminal was let go of, or a newer start of its id began.
bool superseded(ReaderContext& ctx) {
  std::lock_guard lk(ctx.sessions->mu);
  if (ctx.sessions->released.contains(ctx.generation)) return true;
  auto latest = ctx.sessions->latest_start.find(ctx.id);
  return latest != ctx.sessions->latest_start.end() && latest->second != ctx.generation;
}

// The exit code of the attached ssh client, peeked without reaping it.
std::optional<int> peek_exit_code(const TerminalSession& s) {
  const auto* in_app = std::get_if<InAppSide>(&s.side);
  if (!in_app || in_app->child <= 0) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(in_app->child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != in_app->child)
    return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Input typed while the link was down reaches the new connection once the
// remote side has had a moment to attach.
void flush_pending_input_later(std::shared_ptr<SharedSessions> sessions, std::string id, uint64_t generation) {
  (void)start_named_thread(std::string(), [sessions = std::move(sessions), id = std::move(id), generation] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::lock_guard lk(sessions->mu);
    auto it = sessions->map.find(id);
    if (it == sessions->map.end() || it->second.serial != generation || it->second.down) return;
    std::string pending = std::exchange(it->second.pending_input, {});
    if (!pending.empty() && it->second.writer) it->second.writer->write(pending);
  });
}

// Leaves the alternate screen, then a soft reset (modes, scroll region,
// cursor shown).
constexpr std::string_view kAfterLostClient = "\x1b[?1049l\x1b[!p\x1b[?25h";

enum class Restart { started, failed, gone };

// Starts `argv` in the session's terminal in place of the program that
// ended, with the entry's size; `down` keeps the entry reconnecting. The
// new terminal's output is read from `reader`. Gone: the entry was ended
// or replaced meanwhile (what was started is ended again).
Restart restart_in_place(ReaderContext& ctx, std::vector<std::string> argv, bool down, UniqueFd& reader) {
  TerminalLaunch again = *ctx.launch;
  again.argv = std::move(argv);
  uint16_t cols = again.cols, rows = again.rows;
  with_own_entry(ctx, [&](TerminalSession& s) {
    cols = s.cols;
    rows = s.rows;
  });
  auto started = ctx.owner->spawn(again, cols, rows);
  if (!started) return Restart::failed;
  int reader_fd = ::fcntl(started->master.get(), F_DUPFD_CLOEXEC, 0);
  auto writer = reader_fd >= 0 ? new_pty_writer(started->master.get()) : nullptr;
  if (!writer) {
    if (reader_fd >= 0) ::close(reader_fd);
    end_own_session(started->child);
    return Restart::failed;
  }
  reader = UniqueFd(reader_fd);
  const pid_t child = started->child;
  pid_t old_child = -1;
  bool own = with_own_entry(ctx, [&](TerminalSession& s) {
    if (auto* in_app = std::get_if<InAppSide>(&s.side)) old_child = std::exchange(in_app->child, -1);
    InAppSide side;
    side.master_fd = started->master.release();
    side.child = child;
    s.side = std::move(side);
    s.writer = std::move(writer);
    s.pid = static_cast<uint32_t>(child);
    s.down = down;
  });
  if (old_child > 0) ::waitpid(old_child, nullptr, 0);  // it has exited: reaped at once
  if (!own) {
    end_own_session(child);
    return Restart::gone;
  }
  ctx.pid = static_cast<uint32_t>(child);
  return Restart::started;
}

// A host session's ssh client ended: 255 means the link dropped while the
// agent runs on, so the terminal reconnects with growing pauses and keeps
// what is typed meanwhile; 86 means the host could not start the session.
HostEnd host_end(ReaderContext& ctx, const std::string& stream, std::chrono::steady_clock::time_point connected) {
  using namespace std::chrono;
  if (!with_own_entry(ctx, [](TerminalSession& s) { s.down = true; })) return {std::nullopt, true, {}};
  std::optional<int> code;
  for (int i = 0; i < 100 && !code; ++i) {
    bool own = with_own_entry(ctx, [&](TerminalSession& s) { code = peek_exit_code(s); });
    if (!own) return {std::nullopt, true, {}};
    if (!code) std::this_thread::sleep_for(milliseconds(30));
  }
  if (code == 86) {
    std::optional<std::string> reason;
    if (ctx.launch->start_failure_reason) reason = ctx.launch->start_failure_reason(ctx.tail);
    return {std::nullopt, false, reason ? *reason : std::string("no reason given")};
  }
  if (code != 255) return {};

  int& rounds = ctx.reconnect_rounds;
  if (steady_clock::now() - connected > seconds(60)) rounds = 0;
  const std::string host = ctx.launch->host.value_or("");
  while (true) {
    if (rounds >= 30) return {std::nullopt, false, {}, true};
    const int delay = std::min(1 << std::min(rounds, 5), 30);
    ++rounds;
    show_output(ctx, stream,
                "\r\n\x1b[2m[Ondrel] The connection to " + host +
                    " dropped; the agent keeps running there. "
                    "Reconnecting in " +
                    std::to_string(delay) + " s\u2026 What you type now is sent once it is back.\x1b[0m\r\n");
    for (int waited = 0; waited < delay * 10; ++waited) {
      std::this_thread::sleep_for(milliseconds(100));
      if (!with_own_entry(ctx, [](TerminalSession&) {})) return {std::nullopt, true, {}};
    }
    if (auto argv = ctx.launch->reconnect()) {
      UniqueFd reader;
      const Restart r = restart_in_place(ctx, std::move(*argv), false, reader);
      if (r == Restart::gone) return {std::nullopt, true, {}};
      if (r == Restart::started) {
        // The client that lost its link could not undo what it had set in
        // the view (tmux's alternate screen, scroll region, hidden cursor);
        // the view is put back the way a clean detach leaves it before the
        // new client draws the screen again.
        show_output(ctx, stream, kAfterLostClient);
        flush_pending_input_later(ctx.sessions, ctx.id, ctx.generation);
        return {std::move(reader), false, {}};
      }
    } else {
      show_output(ctx, stream, "\x1b[2m[Ondrel] " + argv.error() + "\x1b[0m\r\n");
    }
    // No new client: a stand-in that ends at once as a lost link does (255)
    // takes the session into the next round, still down and keeping what
    // is typed. Where not even that starts, the next round begins here.
    UniqueFd reader;
    const Restart r = restart_in_place(ctx, process::exit_status_command(255), true, reader);
    if (r == Restart::gone) return {std::nullopt, true, {}};
    if (r == Restart::started) return {std::move(reader), false, {}};
  }
}

void terminal_reader(ReaderContext ctx) {
  std::vector<char> buf(kReadChunk, 0);
  auto watcher = status_watcher_new(*ctx.app, *ctx.owner, ctx.id);
  const std::string stream = pty_output_stream(ctx.id);
  auto connected = std::chrono::steady_clock::now();
  std::optional<std::string> host_reason;
  bool given_up = false;
  while (true) {
    ctx.gate->wait_for_room();
    ssize_t n = ::read(ctx.source.get(), buf.data(), buf.size());
    // A terminal let go of (its page was lost) or replaced by a newer start
    // hands out nothing more: a page that attaches it again gets that output
    // in the keeper's saved output, and the newer start's view is not the
    // old program's. One that was only ended still shows its last words, as
    // far as the page has room for them (nothing holds its reader now).
    if (n > 0 && ctx.gate->is_ended() && (!ctx.gate->has_room() || superseded(ctx))) continue;
    if (n > 0) {
      const auto size = static_cast<size_t>(n);
      std::string_view chunk(buf.data(), size);
      ctx.gate->sent(size);
      auto taken_in = [gate = ctx.gate, size] { gate->taken_in(size); };
      if (!ctx.app->stream_output(stream, chunk, taken_in)) emit_pty_output(*ctx.app, ctx.id, chunk, taken_in);
      status_watcher_feed(watcher, chunk);
      if (ctx.launch) {
        ctx.tail.append(chunk);
        if (ctx.tail.size() > 8192) ctx.tail.erase(0, ctx.tail.size() - 8192);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A new connection is watched afresh: a keeper's replay on it (noted
    // as it attached) reports nothing again, and what an earlier
    // connection reported last is no repeat on the next.
    if (ctx.reattach)
      if (auto next = ctx.reattach()) {
        ctx.source = std::move(*next);
        watcher = status_watcher_new(*ctx.app, *ctx.owner, ctx.id);
        continue;
      }
    if (ctx.launch) {
      HostEnd end = host_end(ctx, stream, connected);
      if (end.next) {
        ctx.source = std::move(*end.next);
        ctx.tail.clear();
        connected = std::chrono::steady_clock::now();
        watcher = status_watcher_new(*ctx.app, *ctx.owner, ctx.id);
        continue;
      }
      if (end.silent) return;
      host_reason = std::move(end.reason);
      given_up = end.given_up;
    }
    break;  // end of output, or a read error (the program's side closed)
  }
  ctx.source.reset();
  end_output_gate(*ctx.owner, ctx.generation);

  bool newest = true, current = false;
  {
    std::lock_guard lk(ctx.sessions->mu);
    if (ctx.sessions->released.erase(ctx.generation)) return;
    if (ctx.pid) {
      auto it = ctx.sessions->map.find(ctx.id);
      if (it != ctx.sessions->map.end() && it->second.serial == ctx.generation)
        if (auto* keeper = std::get_if<KeeperSide>(&it->second.side)) keeper->ended->store(true);
    }
    auto latest = ctx.sessions->latest_start.find(ctx.id);
    newest = latest == ctx.sessions->latest_start.end() || latest->second == ctx.generation;
    if (!ctx.launch) {
      auto it = ctx.sessions->map.find(ctx.id);
      current = it != ctx.sessions->map.end() && it->second.serial == ctx.generation;
    }
  }
  // The program's tokens end with it; a session whose terminal is still
  // this start's is no longer a caller at all.
  if (!ctx.launch && ctx.pid) {
    revoke_process_tokens(ctx.id, *ctx.pid);
    if (current) unregister_session_caller(ctx.id);
  }
  // What still runs of it is ended with the application; a terminal that a
  // newer start of the id replaced leaves the new one to run on.
  if (newest) note_ended(*ctx.owner, ctx.id);
  // A terminal that a newer start of the same id replaced ends silently, so
  // its end never reads as the end of the new one (nor ends the output
  // stream the new one writes to). The end is told once the page that reads
  // the output has been handed its last byte.
  if (ctx.launch) {
    // A host session that ended is taken out of the table: its agent is
    // gone there, or its start failed.
    std::optional<TerminalSession> ended;
    {
      std::lock_guard lk(ctx.sessions->mu);
      auto it = ctx.sessions->map.find(ctx.id);
      if (it != ctx.sessions->map.end() && it->second.serial == ctx.generation) {
        ended.emplace(std::move(it->second));
        ctx.sessions->map.erase(it);
      }
    }
    if (ended) {
      end_entry(*ctx.owner, *ended);
      // Its tokens end; unless it was given up after lost links (its agent
      // may still run there), so do its caller standing and its run record.
      revoke_session_tokens(ctx.id);
      if (!given_up) {
        unregister_session_caller(ctx.id);
        if (auto dir = remote_data_dir(); !dir.empty()) forget_host_run(dir, ctx.id);
      }
    }
  }
  if (!newest) return;
  // A host session given up after lost links may still run there: what
  // stands on its end (a terminal Orchestrator's registration) stays.
  if (!given_up) tell_terminal_ended(*ctx.owner, ctx.id, ctx.launch ? ctx.launch->host : std::nullopt);
  ctx.app->end_output(stream, [app = ctx.app, id = ctx.id, reason = std::move(host_reason)] {
    app->emit(events::pty_exit, {id, reason});
  });
}

// What a started terminal hands to the table and its reader.
struct Installing {
  UniqueFd reader;
  std::unique_ptr<ByteSink> writer;
  std::variant<InAppSide, KeeperSide> side;
  std::optional<uint32_t> pid;
  std::function<std::optional<UniqueFd>()> reattach;
};

std::expected<std::optional<uint32_t>, Failure> install(const std::shared_ptr<TerminalsState>& st, TerminalTable& table,
                                                        AppHandle& app, const std::string& id, const TerminalLaunch& l,
                                                        uint64_t generation, Installing in) {
  const std::optional<uint32_t> pid = in.pid;
  // Open before the entry is in the table, so that ending it always frees
  // the reader.
  auto gate = register_output_gate(*st, generation);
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
    entry.cwd = l.cwd;
    entry.host_folder = l.host_folder;
    entry.pid = pid;
    entry.writer = std::move(in.writer);
    entry.side = std::move(in.side);
    entry.serial = generation;
    entry.cols = l.cols;
    entry.rows = l.rows;
    table.sessions->map.emplace(id, std::move(entry));
  }
  if (replaced) end_entry(*st, *replaced);

  ReaderContext ctx{&app, id, generation, pid, std::move(in.reader), table.sessions, gate, std::move(in.reattach)};
  if (l.reconnect) ctx.launch = std::make_shared<const TerminalLaunch>(l);
  ctx.owner = st;
  st->readers.fetch_add(1);
  if (auto started = start_named_thread("pty-" + id,
                                        [ctx = std::move(ctx), st]() mutable {
                                          terminal_reader(std::move(ctx));
                                          st->readers.fetch_sub(1);
                                        });
      !started) {
    st->readers.fetch_sub(1);
    // The entry stays: ending, restarting or detaching the session ends
    // what it runs.
    return std::unexpected("thread: " + started.error());
  }
  return pid;
}

std::expected<std::optional<uint32_t>, Failure> install_terminal(const std::shared_ptr<TerminalsState>& st,
                                                                 TerminalTable& table, AppHandle& app,
                                                                 const std::string& id, const TerminalLaunch& l,
                                                                 uint64_t generation, SpawnedTerminal started) {
  const pid_t child = started.child;
  auto give_up = [&](Failure why) -> std::unexpected<Failure> {
    TerminalSession doomed;
    InAppSide side;
    side.child = child;
    doomed.side = std::move(side);
    end_entry(*st, doomed);
    return std::unexpected(std::move(why));
  };
  int reader_fd = ::fcntl(started.master.get(), F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return give_up(system_failure(errno, "reader: " + errno_text(errno)));
  UniqueFd reader(reader_fd);
  int writer_fd = ::fcntl(started.master.get(), F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return give_up(system_failure(errno, "writer: " + errno_text(errno)));
  auto wstate = std::make_shared<WriterState>();
  wstate->fd.reset(writer_fd);
  if (auto t = start_named_thread("pty-writer", [wstate] { writer_loop(wstate); }); !t)
    return give_up("thread: " + t.error());
  Installing in;
  in.reader = std::move(reader);
  in.writer = std::make_unique<PtyWriter>(wstate);
  InAppSide side;
  side.master_fd = started.master.release();
  side.child = child;
  in.side = std::move(side);
  if (child > 0) in.pid = static_cast<uint32_t>(child);
  return install(st, table, app, id, l, generation, std::move(in));
}

// Attaches the session's keeper again while its entry is still this start:
// the entry takes the new connection's writer; the reader gets its own
// descriptor of it. The replay comes first on it, as on any attachment.
std::optional<UniqueFd> reattach_keeper(TerminalsState& terminals, const std::filesystem::path& kept,
                                        const std::shared_ptr<SharedSessions>& sessions, const std::string& id,
                                        uint64_t generation) {
  auto current = [&](SessionMap& map) -> TerminalSession* {
    auto it = map.find(id);
    if (it == map.end() || it->second.serial != generation || !std::holds_alternative<KeeperSide>(it->second.side))
      return nullptr;
    return &it->second;
  };
  {
    std::lock_guard lk(sessions->mu);
    if (!current(sessions->map)) return std::nullopt;
  }
  // A session whose program has ended is over, whatever its keeper still does.
  if (!keeper::keeper_alive_for_session(kept, id)) return std::nullopt;
  auto outcome = keeper::attach_keeper(kept, id);
  auto* a = std::get_if<keeper::Attached>(&outcome);
  if (!a) return std::nullopt;
  UniqueFd control(::fcntl(a->socket.get(), F_DUPFD_CLOEXEC, 3));
  UniqueFd reader(control ? ::fcntl(a->socket.get(), F_DUPFD_CLOEXEC, 3) : -1);
  if (!reader) return std::nullopt;
  note_replay_hint(terminals, id, a->replay_length.has_value(), a->replay_length.value_or(0));
  auto wstate = std::make_shared<WriterState>();
  wstate->socket = true;
  wstate->fd = std::move(a->socket);
  auto writer = std::make_unique<KeeperWriter>(wstate);
  if (!start_named_thread("pty-writer", [wstate] { writer_loop(wstate); })) return std::nullopt;
  std::lock_guard lk(sessions->mu);
  auto* entry = current(sessions->map);
  if (!entry) return std::nullopt;
  writer->resize(entry->cols, entry->rows);
  entry->writer = std::move(writer);
  auto& side = std::get<KeeperSide>(entry->side);
  if (side.socket_fd >= 0) ::close(side.socket_fd);
  side.socket_fd = control.release();
  return reader;
}

// What an attached keeper replays first: its length in bytes, when told.
struct Replay {
  std::optional<size_t> length;
};

// A keeper's connection as the session's terminal: after the answer line it
// carries the saved output (`replay`, none for a keeper just started) and
// then the live output; input, resizes and the stop go out as frames.
std::expected<std::optional<uint32_t>, Failure> attach_keeper_terminal(const std::shared_ptr<TerminalsState>& st,
                                                                       TerminalTable& table, AppHandle& app,
                                                                       const std::string& id, const TerminalLaunch& l,
                                                                       uint64_t generation, UniqueFd conn,
                                                                       int64_t child, std::optional<Replay> replay) {
  UniqueFd control(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 3));
  UniqueFd reader(control ? ::fcntl(conn.get(), F_DUPFD_CLOEXEC, 3) : -1);
  // The connection closes without a frame: the keeper holds on to the
  // session, which the next start attaches to again.
  if (!control || !reader) return std::unexpected(system_failure(errno, errno_text(errno)));
  auto wstate = std::make_shared<WriterState>();
  wstate->socket = true;
  wstate->fd = std::move(conn);
  auto writer = std::make_unique<KeeperWriter>(wstate);
  // A kept terminal takes the window's size at once, and the status watcher
  // does not act on the output it replays.
  if (replay) {
    writer->resize(l.cols, l.rows);
    note_replay_hint(*st, id, replay->length.has_value(), replay->length.value_or(0));
  }
  if (auto t = start_named_thread("pty-writer", [wstate] { writer_loop(wstate); }); !t) {
    keeper::send_stop_frame(std::move(wstate->fd));
    return std::unexpected("thread: " + t.error());
  }
  Installing in;
  in.reader = std::move(reader);
  in.writer = std::move(writer);
  KeeperSide side;
  side.socket_fd = control.release();
  in.side = std::move(side);
  if (child > 0 && child <= UINT32_MAX) in.pid = static_cast<uint32_t>(child);
  if (table.keeper_launch)
    in.reattach = [st, kept = table.keeper_launch->kept_dir, sessions = table.sessions, id, generation] {
      return reattach_keeper(*st, kept, sessions, id, generation);
    };
  return install(st, table, app, id, l, generation, std::move(in));
}

// Whether the id was let go of when the window's page was lost; it is not
// any more.
bool take_released_id(TerminalsState& st, std::string_view id) {
  std::lock_guard lk(st.released_mu);
  auto it = st.released_ids.find(id);
  if (it == st.released_ids.end()) return false;
  st.released_ids.erase(it);
  return true;
}

std::string attach_notice(bool page_lost) {
  const char* text = page_lost
                         ? "[Ondrel] The window's page stopped; this session kept running. Its latest output follows."
                     : last_run_unclean()
                         ? "[Ondrel] The app ended unexpectedly; this session kept running. Its latest output follows."
                         : "[Ondrel] This session kept running while the app was closed. Its latest output follows.";
  return std::string("\x1b[2m") + text + "\x1b[0m\r\n";
}

// ---- one start per id at a time

std::shared_ptr<std::mutex> start_lock_for(TerminalsState& st, const std::string& id) {
  std::lock_guard lk(st.start_locks_mu);
  std::erase_if(st.start_locks, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = st.start_locks[id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// A local session under a keeper: a session live in this run starts again
// in a new keeper; otherwise a keeper that still holds it is attached, and
// without one a new keeper starts. A keeper that cannot serve leaves the
// session to run in the application.
template <class InApp>
std::expected<std::optional<uint32_t>, Failure> start_kept_terminal(const std::shared_ptr<TerminalsState>& st,
                                                                    TerminalTable& table, AppHandle& app,
                                                                    const std::string& id, const TerminalLaunch& launch,
                                                                    uint64_t generation, InApp in_app) {
  const auto& kl = *table.keeper_launch;
  bool present;
  {
    std::lock_guard lk(table.sessions->mu);
    present = table.sessions->map.contains(id);
  }
  if (present) {
    kill_session(*st, table, id);
  } else {
    auto outcome = keeper::attach_keeper(kl.kept_dir, id);
    if (auto* a = std::get_if<keeper::Attached>(&outcome)) {
      // Shown before anything the keeper sends, on the way its output takes.
      const std::string notice = attach_notice(take_released_id(*st, id));
      if (!app.stream_output(pty_output_stream(id), notice, {})) emit_pty_output(app, id, notice, {});
      return attach_keeper_terminal(st, table, app, id, launch, generation, std::move(a->socket), a->hello.child,
                                    Replay{a->replay_length});
    }
    if (auto* r = std::get_if<keeper::Refused>(&outcome)) {
      log_line("keeper", "session %s: %s; it runs in the app", id.c_str(), r->text.c_str());
      return in_app();
    }
  }
  keeper::Spec spec{id, launch.argv, launch.cwd, launch.env, launch.cols, launch.rows, keeper::keeper_idle_secs()};
  auto started = keeper::start_keeper(kl.kept_dir, spec, kl.executable.string(), keeper::keeper_program_command);
  if (!started) {
    log_line("keeper", "%s; session %s runs in the app", started.error().sentence.c_str(), id.c_str());
    return in_app();
  }
  return attach_keeper_terminal(st, table, app, id, launch, generation, std::move(started->socket), started->meta.child,
                                std::nullopt);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

void emit_pty_output(AppHandle& app, std::string_view id, std::string_view bytes, std::function<void()> receipt) {
  app.emit_with_receipt(events::pty_output, {std::string(id), base64_encode(bytes)}, std::move(receipt));
}

std::string pty_output_stream(std::string_view id) { return "pty/" + std::string(id); }

std::expected<std::optional<uint32_t>, Failure> start_pty_session(TerminalService& terminals, TerminalTable& table,
                                                                  AppHandle& app, const std::string& id,
                                                                  TerminalLaunch launch) {
  auto st = terminals_state(terminals);
  auto lock = start_lock_for(*st, id);
  std::lock_guard serial(*lock);
  // Drawn before an earlier terminal of the id is ended, so that its end
  // never reads as the end of this start.
  const uint64_t generation = next_terminal_serial();
  {
    std::lock_guard lk(table.sessions->mu);
    table.sessions->latest_start[id] = generation;
  }
  // A new start of the id is no longer one that ends with the application;
  // a launch that wants that notes it again once started.
  {
    std::lock_guard lk(st->ended_mu);
    std::erase(st->ended, id);
  }
  auto in_app = [&]() -> std::expected<std::optional<uint32_t>, Failure> {
    auto started = TRY(st->spawn(launch, launch.cols, launch.rows));
    return install_terminal(st, table, app, id, launch, generation, std::move(started));
  };
  std::expected<std::optional<uint32_t>, Failure> pid;
  if (!table.keeper_launch || launch.host) {
    kill_session(*st, table, id);
    pid = in_app();
  } else {
    pid = start_kept_terminal(st, table, app, id, launch, generation, in_app);
  }
  return pid;
}

size_t running_terminal_readers(const TerminalService& terminals) { return terminals_state(terminals)->readers.load(); }

void keep_spare_keeper(const TerminalTable& table) {
  if (const auto& kl = table.keeper_launch)
    keeper::keep_spare_keeper(kl->kept_dir, kl->executable.string(), keeper::keeper_program_command);
}

size_t release_kept_terminals(TerminalService& terminals, TerminalTable& table) {
  auto st = terminals_state(terminals);
  std::vector<TerminalSession> taken;
  {
    std::lock_guard lk(table.sessions->mu);
    for (auto it = table.sessions->map.begin(); it != table.sessions->map.end();) {
      auto* keeper = std::get_if<KeeperSide>(&it->second.side);
      if (!keeper || it->second.host || keeper->ended->load()) {
        ++it;
        continue;
      }
      table.sessions->released.insert(it->second.serial);
      {
        std::lock_guard rk(st->released_mu);
        st->released_ids.insert(it->first);
      }
      taken.push_back(std::move(it->second));
      it = table.sessions->map.erase(it);
    }
  }
  // The reader may wait for the page to take output in: it is let go, and
  // the connection's end wakes it from its read. The keeper, told nothing,
  // keeps the program and its output for the next attachment.
  for (auto& entry : taken) {
    end_output_gate(*st, entry.serial);
    if (int fd = std::get<KeeperSide>(entry.side).socket_fd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  return taken.size();
}

std::optional<std::string> kill_pty_session(TerminalService& terminals, TerminalTable& table, std::string_view id) {
  return kill_session(*terminals_state(terminals), table, id);
}

namespace {

std::optional<std::string> kill_session(TerminalsState& st, TerminalTable& table, std::string_view id) {
  std::optional<TerminalSession> entry;
  {
    std::lock_guard lk(table.sessions->mu);
    auto it = table.sessions->map.find(id);
    if (it != table.sessions->map.end()) {
      entry.emplace(std::move(it->second));
      table.sessions->map.erase(it);
    }
  }
  if (!entry) {
    // A kept session this run has not attached is still ended.
    if (table.keeper_launch) keeper::stop_keeper_session(table.keeper_launch->kept_dir, std::string(id));
    return std::nullopt;
  }
  // The session's tokens end with it: a host session's all, a local one's
  // those given to this program.
  if (entry->host) revoke_session_tokens(id);
  else if (entry->pid) revoke_process_tokens(id, *entry->pid);
  end_entry(st, *entry);
  if (std::holds_alternative<KeeperSide>(entry->side) && table.keeper_launch)
    remove_keeper_files(table.keeper_launch->kept_dir, keeper_key(id));
  return entry->host;
}

}  // namespace

std::expected<void, std::string> write_to_terminal(TerminalTable& table, std::string_view id, std::string_view bytes) {
  std::lock_guard lk(table.sessions->mu);
  auto it = table.sessions->map.find(id);
  if (it == table.sessions->map.end()) return std::unexpected("no such session");
  auto& s = it->second;
  const bool room = s.pending_input.size() + bytes.size() <= kPendingInputMax;
  // A host session's ssh client that has ended lost its link or finished
  // the session, which its reader is about to tell apart: until then what
  // is typed waits for a reconnect, as it does while the link is down.
  if (!s.down && session_has_ended(s)) {
    if (!s.host || !room) return std::unexpected(kProgramEnded);
    s.down = true;
  }
  if (s.down) {
    if (!room)
      return std::unexpected(
          "The connection is down and the typed input is full; it is sent once the session is back.");
    s.pending_input.append(bytes);
    return {};
  }
  std::string err = s.writer ? s.writer->write(bytes) : "no such session";
  if (err.empty()) return {};
  if (s.host) {
    // What the broken link did not take waits for the reconnect too,
    // before what is typed now.
    auto* writer = dynamic_cast<PtyWriter*>(s.writer.get());
    std::string unsent = writer ? writer->take_unsent() : std::string();
    if (s.pending_input.size() + unsent.size() + bytes.size() <= kPendingInputMax) {
      s.down = true;
      s.pending_input.append(unsent);
      s.pending_input.append(bytes);
      return {};
    }
  }
  return std::unexpected(err);
}

std::expected<void, Failure> resize_terminal(TerminalTable& table, std::string_view id, uint16_t cols, uint16_t rows) {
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
    if (::ioctl(in_app->master_fd, TIOCSWINSZ, &ws) != 0)
      return std::unexpected(system_failure(errno, errno_text(errno)));
    return {};
  }
  auto& keeper = std::get<KeeperSide>(s.side);
  if (auto* w = dynamic_cast<KeeperWriter*>(s.writer.get())) {
    std::string err = w->resize(cols, rows);
    if (!err.empty()) return std::unexpected(err);
    return {};
  }
  std::string frame = encode_resize_frame(cols, rows);
  if (::send(keeper.socket_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    return std::unexpected(system_failure(errno, errno_text(errno)));
  return {};
}

void set_terminal_ended_listener(
    TerminalService& terminals,
    std::function<void(const std::string& id, const std::optional<std::string>& host)> listener) {
  auto st = terminals_state(terminals);
  std::lock_guard lk(st->ended_listener_mu);
  st->ended_listener = std::move(listener);
}

void note_session_ended(TerminalService& terminals, std::string_view id) {
  note_ended(*terminals_state(terminals), id);
}

std::vector<std::string> noted_ended_sessions(const TerminalService& terminals) {
  auto st = terminals_state(terminals);
  std::lock_guard lk(st->ended_mu);
  return st->ended;
}

void end_noted_sessions(TerminalService& terminals, TerminalTable* table) {
  std::vector<std::string> ids;
  auto st = terminals_state(terminals);
  {
    std::lock_guard lk(st->ended_mu);
    ids.swap(st->ended);
  }
  if (!table) return;
  for (const auto& id : ids) kill_session(*st, *table, id);
}

}  // namespace ondrel

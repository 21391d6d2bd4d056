#include "features/terminals/keeper/keeper_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/keeper/probes.hpp"
#include "features/terminals/keeper/protocol.hpp"
#include "features/terminals/keeper/saved_output.hpp"
#include "features/terminals/keeper_upgrade/handover.hpp"
#include "features/terminals/pty/session_end.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel::keeper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kQueueMax = 4u << 20;
// How long the processes of an ended session have to end on the hang-up.
constexpr auto kHangupGrace = 3s;
constexpr int kMaxHandshakes = 8;
constexpr size_t kReadChunk = 65536;

// A batch at least this large means the output floods.
constexpr size_t kFloodBatch = 16384;
// While it floods, the writer looks for more this much later, or once this
// much waits, instead of being woken for every read of a few KB.
constexpr auto kFloodPause = std::chrono::milliseconds(1);
constexpr size_t kFloodGather = 262144;

// Output waiting for one attached connection's writer, as one buffer: the
// writer takes all of it at each wake and sends it at once, and the pump
// wakes the writer only while it waits for output (a writer still sending
// finds the next output when it comes back), so a flood moves in large
// pieces while a single echo goes out at once.
struct ChunkQueue {
  std::mutex mu;
  std::condition_variable writer_cv, pump_cv;
  std::string pending;
  bool closed = false;
  bool writer_gone = false;
  bool writer_waiting = false;
  bool writer_pausing = false;
  bool pump_waiting = false;

  // Waits while 4 MiB wait and the writer still makes progress: a slow
  // reader holds the program, as in any terminal, and misses nothing (let
  // go, it would find only the last 256 KiB on attaching again, and see
  // again what it had shown); a stalled one (its writes time out) is let go
  // and the program runs on.
  bool offer(std::string_view c) {
    std::unique_lock lk(mu);
    while (!closed && !writer_gone && !pending.empty() && pending.size() + c.size() > kQueueMax) {
      pump_waiting = true;
      pump_cv.wait(lk);
      pump_waiting = false;
    }
    if (closed || writer_gone) return false;
    const size_t before = pending.size();
    pending.append(c);
    if (writer_waiting || (writer_pausing && before < kFloodGather && pending.size() >= kFloodGather))
      writer_cv.notify_one();
    return true;
  }
  // Everything waiting, swapped into `out` (emptied first); false once
  // closed and empty. After a flood's batch (`flooding`) it first lets
  // more gather, unwoken by the pump's reads.
  bool take_all(std::string& out, bool flooding) {
    out.clear();
    std::unique_lock lk(mu);
    if (flooding && !closed && pending.size() < kFloodGather) {
      writer_pausing = true;
      writer_cv.wait_for(lk, kFloodPause, [&] { return closed || pending.size() >= kFloodGather; });
      writer_pausing = false;
    }
    while (!closed && pending.empty()) {
      writer_waiting = true;
      writer_cv.wait(lk);
      writer_waiting = false;
    }
    if (pending.empty()) return false;
    out.swap(pending);
    if (pump_waiting) pump_cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    writer_cv.notify_all();
    pump_cv.notify_all();
  }
  void gone() {
    std::lock_guard lk(mu);
    writer_gone = true;
    std::string().swap(pending);
    writer_cv.notify_all();
    pump_cv.notify_all();
  }
};

struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void give() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return done; });
  }
};

struct AttachedClient {
  std::shared_ptr<ChunkQueue> queue;
  std::shared_ptr<Finished> finished;
  uint64_t generation = 0;
  UniqueFd shut;  // kept only to shut the socket down
};

struct State {
  fs::path folder, data_dir;
  std::string key;
  std::optional<uint64_t> ino;
  KeeperMeta meta;  // v, id, keeper, child, resume
  int listener = -1;
  pid_t child = -1;

  std::mutex master_mu;
  int master = -1;  // resizes only
  std::mutex writer_mu;
  int writer = -1;  // input
  int reader = -1;  // the pump's own

  std::mutex mu;  // the shared part
  std::optional<AttachedClient> attached;
  uint64_t counter = 0;
  SavedOutput ring{kRingMax};
  std::optional<Clock::time_point> detached_since;

  std::atomic<int> handshakes{0};
  uint64_t idle_secs = 86400;

  std::mutex handover_mu;
  bool stop_requested = false;
  std::atomic<bool> exited{false}, handing_over{false}, stopping{false};
  // The first stop has signalled what ran in the terminal's session.
  std::atomic<bool> signals_sent{false};
};

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

template <class F>
void spawn_thread(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error&) {
    // Without the thread the keeper cannot keep its promises to the session.
    ::_exit(1);
  }
}

void shut_close(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Under st.mu.
void drop_client_locked(State& st) {
  if (!st.attached) return;
  AttachedClient a = std::move(*st.attached);
  st.attached.reset();
  ::shutdown(a.shut.get(), SHUT_RDWR);
  a.queue->close();
  st.detached_since = Clock::now();
}

void drop_client_if_current(State& st, uint64_t generation) {
  std::lock_guard lk(st.mu);
  if (st.attached && st.attached->generation == generation) drop_client_locked(st);
}

void signal_group(pid_t pid, int sig) {
  if (pid > 1) ::kill(-pid, sig);
}

// Ends the session's program and everything else of its terminal's
// session (end_terminal_session), the first stop alone: a second hang-up
// would reach the shell beside the first. The pump then ends the process.
// When the terminal does not end within 5 seconds of the signals, the
// keeper removes its files and exits itself.
void stop_session(State& st) {
  const bool first = !st.stopping.exchange(true);
  {
    std::lock_guard lk(st.handover_mu);
    st.stop_requested = true;
  }
  if (first) {
    if (st.child >= 2) end_terminal_session(st.child, kHangupGrace);
    st.signals_sent = true;
  }
  // A later stop counts its 5 seconds from the first one's signals too.
  while (!st.signals_sent && !st.exited) std::this_thread::sleep_for(50ms);
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    if (st.exited) return;
    std::this_thread::sleep_for(50ms);
  }
  remove_own_keeper_files(st.folder, st.key, st.ino);
  ::_exit(0);
}

void stop_session_async(const std::shared_ptr<State>& st) {
  spawn_thread([st] {
    name_thread("keeper-stop");
    stop_session(*st);
  });
}

void writer_thread(std::shared_ptr<State> st, int fd, std::string answer, std::string replay,
                   std::shared_ptr<ChunkQueue> queue, std::shared_ptr<Finished> finished, uint64_t generation) {
  name_thread("keeper-write");
  set_socket_timeout(fd, SO_SNDTIMEO, 10s);
  bool ok = send_all(fd, answer).has_value() && send_all(fd, replay).has_value();
  std::string batch;
  while (ok && queue->take_all(batch, batch.size() >= kFloodBatch)) {
    ok = send_all(fd, batch).has_value();
    // A flood's large buffer is not kept once the output calms down.
    if (batch.capacity() > 4 * kReadChunk && batch.size() < kReadChunk) std::string().swap(batch);
  }
  if (!ok) {
    queue->gone();
    ::shutdown(fd, SHUT_RDWR);
    drop_client_if_current(*st, generation);
  }
  ::close(fd);
  finished->give();
}

void reader_thread(std::shared_ptr<State> st, int fd, pid_t peer, uint64_t generation) {
  name_thread("keeper-read");
  while (true) {
    // Waiting in poll rather than in the read: a blocked read is woken
    // each time the application takes output from this socket, some
    // thousands of times a second in a flood.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    auto frame = read_keeper_frame(fd, peer);
    if (!frame) break;
    if (frame->kind == kInput) {
      std::lock_guard lk(st->writer_mu);
      size_t done = 0;
      while (done < frame->body.size()) {
        ssize_t n = ::write(st->writer, frame->body.data() + done, frame->body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    } else if (frame->kind == kResize && frame->body.size() == 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(frame->body.data());
      winsize ws{};
      ws.ws_col = std::max<uint16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]), 10);
      ws.ws_row = std::max<uint16_t>(static_cast<uint16_t>((b[2] << 8) | b[3]), 2);
      std::lock_guard lk(st->master_mu);
      ::ioctl(st->master, TIOCSWINSZ, &ws);
    } else if (frame->kind == kStop) {
      stop_session(*st);
      break;
    }
  }
  drop_client_if_current(*st, generation);
  ::close(fd);
}

// `note`: none for the start connection, else the challenge digits and
// whether the replay length is wanted.
void attach_client(const std::shared_ptr<State>& st, UniqueFd conn, pid_t peer,
                   std::optional<std::pair<std::string, bool>> note) {
  int w = ::fcntl(conn.get(), F_DUPFD_CLOEXEC, 3);
  int s = w >= 0 ? ::fcntl(conn.get(), F_DUPFD_CLOEXEC, 3) : -1;
  if (w < 0 || s < 0) {
    if (w >= 0) ::close(w);
    shut_close(conn.release());
    return;
  }
  auto queue = std::make_shared<ChunkQueue>();
  auto finished = std::make_shared<Finished>();
  uint64_t generation;
  std::string replay;
  {
    std::lock_guard lk(st->mu);
    generation = ++st->counter;
    drop_client_locked(*st);
    st->attached = AttachedClient{queue, finished, generation, UniqueFd(s)};
    st->detached_since.reset();
    replay = st->ring.bytes();
  }
  std::string answer;
  if (note) {
    answer = note->first;
    if (note->second) answer += " " + std::to_string(replay.size());
    answer += "\n";
  }
  spawn_thread([st, w, answer = std::move(answer), replay = std::move(replay), queue, finished, generation]() mutable {
    writer_thread(st, w, std::move(answer), std::move(replay), queue, finished, generation);
  });
  spawn_thread([st, fd = conn.release(), peer, generation] { reader_thread(st, fd, peer, generation); });
}

void handshake_thread(std::shared_ptr<State> st, UniqueFd conn, pid_t peer) {
  name_thread("keeper-greet");
  struct Uncount {
    State& st;
    ~Uncount() { --st.handshakes; }
  } uncount{*st};
  auto nonce = random_nonce();
  if (!nonce) return shut_close(conn.release());
  set_socket_timeout(conn.get(), SO_SNDTIMEO, 5s);
  set_socket_timeout(conn.get(), SO_RCVTIMEO, 5s);
  if (!send_all(conn.get(), hello_json(st->meta, hex_encode(*nonce)) + "\n")) return;
  auto proof = read_keeper_frame(conn.get(), peer);
  if (proof && proof->kind == kStop) {
    stop_session(*st);
    return;
  }
  const std::string version("\0\0\0\3", 4);
  if (!proof || proof->kind != kProof || proof->body.size() != 36 || proof->body.compare(0, 4, version) != 0 ||
      proof->body.compare(4, 16, *nonce) != 0)
    return shut_close(conn.release());
  std::string challenge = hex_encode(std::string_view(proof->body).substr(20, 16));
  set_socket_timeout(conn.get(), SO_RCVTIMEO, 250ms);
  bool want_length = false;
  auto more = read_keeper_frame(conn.get(), peer);
  if (more) {
    if (more->kind != kWantLength || !more->body.empty()) return shut_close(conn.release());
    want_length = true;
  } else if (more.error().err != EAGAIN && more.error().err != EWOULDBLOCK) {  // a frame cut short too
    return shut_close(conn.release());
  }
  set_socket_timeout(conn.get(), SO_RCVTIMEO, 0ms);
  attach_client(st, std::move(conn), peer, std::make_pair(std::move(challenge), want_length));
}

void serve_new_build(const std::shared_ptr<State>& st, UniqueFd conn) {
  auto peer = peer_credentials(conn.get());
  if (!peer) return;
  set_socket_timeout(conn.get(), SO_RCVTIMEO, 2s);
  auto frame = read_keeper_frame(conn.get(), peer->pid);
  enum { Approved, Nothing, End } asked = End;
  std::optional<FileId> checked;
  if (frame && frame->kind == kHandover && frame->body.size() == 4) {
    const std::string one("\0\0\0\1", 4), zero("\0\0\0\0", 4);
    if (frame->body == zero) {
      asked = Nothing;
    } else if (frame->body == one) {
      checked = check_new_build_peer(peer->pid, st->data_dir);
      if (checked) asked = Approved;
    }
  }
  shut_close(conn.release());
  if (asked == Nothing) return;
  if (asked == End) return stop_session_async(st);
  std::unique_lock hl(st->handover_mu);
  if (st->stop_requested || st->stopping || st->exited || st->handing_over.exchange(true)) return;
  Failure err;
  {
    std::lock_guard ml(st->mu);
    std::lock_guard rl(st->master_mu);
    HandoverValues v{st->meta.id, static_cast<pid_t>(st->meta.keeper), st->child, st->idle_secs, st->ino};
    err = hand_over_to_new_build(st->folder, st->key, v, st->ring.bytes(), st->listener, st->master, *checked,
                                 st->stopping);
  }
  hl.unlock();
  stop_session_async(st);
}

void accept_thread(std::shared_ptr<State> st) {
  name_thread("keeper-accept");
  while (true) {
    int fd = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    UniqueFd conn(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto c = classify_keeper_peer(fd, st->data_dir);
    switch (c.kind) {
      case PeerClass::App:
        if (st->handshakes.load() >= kMaxHandshakes) {
          shut_close(conn.release());
          break;
        }
        ++st->handshakes;
        spawn_thread([st, conn = std::make_shared<UniqueFd>(std::move(conn)), pid = c.pid]() mutable {
          handshake_thread(st, std::move(*conn), pid);
        });
        break;
      case PeerClass::NewBuild: serve_new_build(st, std::move(conn)); break;
      case PeerClass::OtherBuild:
        shut_close(conn.release());
        stop_session_async(st);
        break;
      case PeerClass::Other: shut_close(conn.release()); break;
    }
  }
}

void idle_thread(std::shared_ptr<State> st) {
  name_thread("keeper-idle");
  const auto period = idle_check_period(st->idle_secs);
  while (true) {
    std::this_thread::sleep_for(period);
    if (st->exited) return;
    std::optional<Clock::time_point> since;
    {
      std::lock_guard lk(st->mu);
      if (!st->attached) since = st->detached_since;
    }
    if (since && idle_limit_reached(Clock::now() - *since, st->idle_secs)) {
      stop_session(*st);
      return;
    }
  }
}

// Runs on the main thread until the terminal ends, then ends the session.
void output_pump(const std::shared_ptr<State>& st) {
  std::vector<char> buf(kReadChunk);
  while (true) {
    ssize_t n = ::read(st->reader, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // What the terminal already holds joins this read (a terminal hands out
    // a few KB per read), so the hand-over below happens once per batch
    // rather than once per read; nothing is waited for.
    size_t got = static_cast<size_t>(n);
    while (got < buf.size()) {
      int ready = 0;
      if (::ioctl(st->reader, FIONREAD, &ready) != 0 || ready <= 0) break;
      ssize_t more = ::read(st->reader, buf.data() + got, std::min(buf.size() - got, static_cast<size_t>(ready)));
      if (more <= 0) break;  // an error or the end shows at the next read
      got += static_cast<size_t>(more);
    }
    std::string_view chunk(buf.data(), got);
    std::shared_ptr<ChunkQueue> queue;
    uint64_t generation = 0;
    {
      std::lock_guard lk(st->mu);
      st->ring.append(chunk);
      if (st->attached) {
        queue = st->attached->queue;
        generation = st->attached->generation;
      }
    }
    // Offered outside the lock: a newer attachment meanwhile has this chunk
    // in its replay, and the queue it replaced is closed.
    if (queue && !queue->offer(chunk)) drop_client_if_current(*st, generation);
  }
  st->exited = true;
  if (st->child > 0)
    while (::waitpid(st->child, nullptr, 0) < 0 && errno == EINTR) {
    }
  remove_own_keeper_files(st->folder, st->key, st->ino);
  std::optional<AttachedClient> last;
  {
    std::lock_guard lk(st->mu);
    last = std::move(st->attached);
    st->attached.reset();
  }
  if (last) {
    last->queue->close();
    last->finished->wait(2s);
    ::shutdown(last->shut.get(), SHUT_RDWR);
  }
}

std::optional<uint64_t> socket_inode(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_ino);
}

void serve(const std::shared_ptr<State>& st) {
  spawn_thread([st] { accept_thread(st); });
  spawn_thread([st] { idle_thread(st); });
  output_pump(st);
}

// The session's socket, listening: <key>.sock in the folder, its inode, or
// nothing.
std::optional<std::pair<UniqueFd, std::optional<uint64_t>>> listen_as(const fs::path& folder, const std::string& key) {
  const fs::path sock = keeper_socket_path(folder, key);
  ::unlink(sock.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::nullopt;
  sockaddr_un addr{};
  const std::string p = sock.string();
  if (p.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  auto ino = socket_inode(sock);
  if (::listen(listener.get(), 64) != 0) {
    remove_own_keeper_files(folder, key, ino);
    return std::nullopt;
  }
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  return std::make_pair(std::move(listener), ino);
}

// From the session's start record on, the same for every new keeper: the
// program started in its terminal, the meta file and the `Meta` line, the
// start connection attached, then the session served until it ends.
int start_session(const fs::path& folder, const fs::path& data_dir, const std::string& key, UniqueFd listener,
                  std::optional<uint64_t> ino, UniqueFd app, pid_t app_pid, const Spec& spec) {
  auto fail = [&] {
    remove_own_keeper_files(folder, key, ino);
    return 1;
  };
  TerminalLaunch launch;
  launch.argv = spec.argv;
  launch.cwd = spec.cwd;
  launch.env = spec.env;
  launch.cols = spec.cols;
  launch.rows = spec.rows;
  auto term = spawn_session_terminal(launch);
  if (!term) return fail();

  auto st = std::make_shared<State>();
  st->folder = folder;
  st->data_dir = data_dir;
  st->key = key;
  st->ino = ino;
  st->meta = KeeperMeta{kVersion, spec.id, ::getpid(), term->child > 0 ? term->child : 0, 1};
  st->child = term->child;
  st->listener = listener.release();
  st->master = term->master.release();
  st->writer = ::fcntl(st->master, F_DUPFD_CLOEXEC, 3);
  st->reader = ::fcntl(st->master, F_DUPFD_CLOEXEC, 3);
  st->idle_secs = spec.idle_secs ? spec.idle_secs : 86400;
  if (st->writer < 0 || st->reader < 0) {
    signal_group(st->child, SIGKILL);
    return fail();
  }
  (void)write_private_file(folder / (key + ".json"), meta_json(st->meta));
  set_socket_timeout(app.get(), SO_SNDTIMEO, 10s);
  (void)send_all(app.get(), meta_json(st->meta) + "\n");
  attach_client(st, std::move(app), app_pid, std::nullopt);
  serve(st);
  return 0;
}

// A keeper started for one session's key: it listens on <key>.sock, takes
// the first connection of the application within 10 seconds (any other
// peer is closed unwritten) and reads the session's start record from it
// within 10 seconds more. The record must be the key's session.
int start_for_key(const fs::path& folder, const std::string& key) {
  const fs::path data_dir = folder.parent_path();
  if (data_dir.empty()) return 1;  // no app directory
  auto listening = listen_as(folder, key);
  if (!listening) return 1;
  UniqueFd listener = std::move(listening->first);
  const std::optional<uint64_t> ino = listening->second;
  auto fail = [&] {
    remove_own_keeper_files(folder, key, ino);
    return 1;
  };
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  UniqueFd app;
  pid_t app_pid = 0;
  for (const auto until = Clock::now() + 10s; !app;) {
    if (Clock::now() >= until) return fail();  // the app did not connect
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail();
      std::this_thread::sleep_for(10ms);
      continue;
    }
    UniqueFd conn(fd);
    if (const int f = ::fcntl(fd, F_GETFL); f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
    if (auto c = classify_keeper_peer(fd, data_dir); c.kind == PeerClass::App) {
      app = std::move(conn);
      app_pid = c.pid;
    } else {
      shut_close(conn.release());
    }
  }
  if (::fcntl(listener.get(), F_SETFL, flags) != 0) return fail();
  set_socket_timeout(app.get(), SO_RCVTIMEO, 10s);
  auto frame = read_keeper_frame(app.get(), app_pid);
  if (!frame || frame->kind != kSpec) return fail();  // no spec
  auto spec = parse_spec(frame->body);
  if (!spec) return fail();
  set_socket_timeout(app.get(), SO_RCVTIMEO, 0ms);
  if (keeper_key(spec->id) != key) return fail();  // spec for another session
  return start_session(folder, data_dir, key, std::move(listener), ino, std::move(app), app_pid, *spec);
}

// A keeper started ahead of its session. Its standard input is its
// connection to the application that started it, where it waits for the
// session's start record; the record's id names the session's socket and
// files. A connection that ends first (the application let it go unused, or
// ended) ends the keeper (status 1), which has made nothing.
int start_spare(const fs::path& folder) {
  const fs::path data_dir = folder.parent_path();
  if (data_dir.empty()) return 1;  // no app directory
  UniqueFd app(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  if (!app) return 1;
  if (UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC)); null) ::dup2(null.get(), 0);
  int on = 1;
  ::setsockopt(app.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // A socket pair names the process that made it, the application.
  auto c = classify_keeper_peer(app.get(), data_dir);
  if (c.kind != PeerClass::App) return 1;
  const pid_t app_pid = c.pid;
  auto frame = read_keeper_frame(app.get(), app_pid);
  if (!frame || frame->kind != kSpec) return 1;  // no spec
  auto spec = parse_spec(frame->body);
  if (!spec) return 1;
  const std::string key = keeper_key(spec->id);
  auto listening = listen_as(folder, key);
  if (!listening) return 1;
  return start_session(folder, data_dir, key, std::move(listening->first), listening->second, std::move(app), app_pid,
                       *spec);
}

}  // namespace

std::chrono::milliseconds idle_check_period(uint64_t idle_secs) {
  // A quarter of the limit, from 100 ms to 60 s, reckoned so that no limit
  // overflows: from 240 s on it is the 60 s.
  constexpr uint64_t kMinMs = 100, kMaxMs = 60'000;
  const uint64_t quarter_ms = idle_secs >= kMaxMs / 250 ? kMaxMs : idle_secs * 250;
  return std::chrono::milliseconds(std::clamp(quarter_ms, kMinMs, kMaxMs));
}

bool idle_limit_reached(std::chrono::steady_clock::duration detached_for, uint64_t idle_secs) {
  if (detached_for.count() < 0) return false;
  // Whole seconds against whole seconds: a limit beyond what a clock
  // duration holds is never reached.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(detached_for).count()) >= idle_secs;
}

bool is_hex_key(std::string_view key) {
  if (key.size() != 16) return false;
  for (char c : key)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool peer_holds_instance_lock(const fs::path& data_dir, pid_t pid) {
  struct stat lock;
  if (::stat((data_dir / "instance.lock").c_str(), &lock) != 0) return false;
  const std::string base = "/proc/" + std::to_string(pid);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((base + "/fd").c_str()), ::closedir);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat target;
    if (::stat((base + "/fd/" + e->d_name).c_str(), &target) != 0) continue;
    if (target.st_dev != lock.st_dev || target.st_ino != lock.st_ino) continue;
    auto info = read_file(base + "/fdinfo/" + e->d_name, 65536);
    if (!info) continue;
    std::istringstream lines(*info);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("lock:")) continue;
      std::istringstream words(line.substr(5));
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 4 && std::find(w.begin(), w.end(), "->") == w.end() && w[1] == "FLOCK" && w[3] == "WRITE")
        return true;
    }
  }
  return false;
}

Classified classify_keeper_peer(int fd, const fs::path& data_dir) {
  auto peer = peer_credentials(fd);
  if (!peer) return {PeerClass::Other, 0, "no peer credentials"};
  if (peer->uid != ::getuid()) return {PeerClass::Other, peer->pid, "another user"};
  if (peer->pid == ::getpid()) return {PeerClass::Other, peer->pid, "itself"};
  if (runs_same_exe(peer->pid)) {
    if (peer_holds_instance_lock(data_dir, peer->pid)) return {PeerClass::App, peer->pid, {}};
    return {PeerClass::Other, peer->pid, "not the app"};
  }
  if (check_new_build_peer(peer->pid, data_dir)) return {PeerClass::NewBuild, peer->pid, "the app's new build"};
  if (peer_holds_instance_lock(data_dir, peer->pid) &&
      (runs_other_build(peer->pid) || path_missing(exe_path_of(::getpid()))))
    return {PeerClass::OtherBuild, peer->pid, "another build of the app"};
  return {PeerClass::Other, peer->pid, "another program"};
}

void remove_own_keeper_files(const fs::path& folder, std::string_view key, std::optional<uint64_t> ino) {
  const fs::path sock = keeper_socket_path(folder, key);
  struct stat st;
  if (ino && ::lstat(sock.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == *ino) ::unlink(sock.c_str());
  if (auto meta = read_keeper_meta(folder, key); meta && meta->keeper == ::getpid())
    ::unlink((folder / (std::string(key) + ".json")).c_str());
}

void end_adopted_child(const fs::path& folder, std::string_view key, pid_t child, std::optional<uint64_t> ino) {
  if (child >= 2) {
    end_terminal_session(child, kHangupGrace);
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      pid_t r = ::waitpid(child, nullptr, WNOHANG);
      if (r == child || (r < 0 && errno != EINTR)) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  remove_own_keeper_files(folder, key, ino);
}

int serve_resumed(const fs::path& folder, const std::string& key, Resumed r) {
  const fs::path data_dir = folder.parent_path();
  auto give_up = [&] {
    ::close(r.listener);
    ::close(r.master);
    end_adopted_child(folder, key, r.child, r.ino);
    return 1;
  };
  if (data_dir.empty()) return give_up();
  int on = 1;
  ::setsockopt(r.listener, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  auto st = std::make_shared<State>();
  st->reader = ::fcntl(r.master, F_DUPFD_CLOEXEC, 3);
  st->writer = st->reader >= 0 ? ::fcntl(r.master, F_DUPFD_CLOEXEC, 3) : -1;
  if (st->reader < 0 || st->writer < 0) {
    if (st->reader >= 0) ::close(st->reader);
    return give_up();
  }
  st->folder = folder;
  st->data_dir = data_dir;
  st->key = key;
  st->ino = r.ino;
  st->meta = KeeperMeta{kVersion, r.id, ::getpid(), r.child, 1};
  st->child = r.child;
  st->listener = r.listener;
  st->master = r.master;
  st->ring.append(r.ring);
  st->idle_secs = r.idle_secs ? r.idle_secs : 86400;
  st->detached_since = Clock::now();
  (void)write_private_file(folder / (key + ".json"), meta_json(st->meta));
  serve(st);
  return 0;
}

int keeper_main(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  if (args.size() >= 2 && args[0] == "--app") {
    if (args[1].empty() || args[1].front() != '/' || !hold_served_app(args[1], false)) return 2;
    args.erase(args.begin(), args.begin() + 2);
  }
  record_own_build();
  ::signal(SIGPIPE, SIG_IGN);
  if (args.empty()) return 2;
  if (args[0] == "--resume") return resume_main(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "--spare") {
    if (args.size() != 2 || args[1].empty()) return 2;
    return start_spare(fs::path(args[1]));
  }
  if (args.size() != 2 || !is_hex_key(args[1])) return 2;
  return start_for_key(fs::path(args[0]), args[1]);
}

}  // namespace ondrel::keeper

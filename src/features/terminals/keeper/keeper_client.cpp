#include "features/terminals/keeper/keeper_client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/own_files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/terminals/keeper/keeper_program.hpp"
#include "features/terminals/keeper/probes.hpp"

namespace ondrel::keeper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kSocketPathMax = 100;

fs::path sock_path(const fs::path& folder, const std::string& key) { return keeper_socket_path(folder, key); }

void remove_files(const fs::path& folder, const std::string& key) { remove_keeper_files(folder, key); }

void drain_detached(UniqueFd fd) {
  int raw = fd.release();
  if (!start_named_thread("keeper-drain", [raw] { drain_and_close(raw, 13s); })) ::close(raw);
}

std::string pid_text(int64_t pid) { return std::to_string(pid); }

// The keeper that still holds the key: the process its meta file names
// while it runs, or the process listening on its socket.
std::optional<pid_t> keeper_still_running(const fs::path& folder, const std::string& key) {
  if (auto meta = read_keeper_meta(folder, key); meta && meta->keeper != ::getpid() && process_alive(meta->keeper))
    return static_cast<pid_t>(meta->keeper);
  if (auto sock = connect_keeper_socket(sock_path(folder, key)))
    if (auto peer = peer_credentials(sock->get()); peer && peer->pid != ::getpid()) return peer->pid;
  return std::nullopt;
}

// Steps 11 to 13: the peer is no keeper of this build.
KeeperConnection other_peer(const fs::path& folder, const std::string& key, const std::optional<std::string>& id,
                            uint32_t version, bool detach_foreign, bool allow_handover, UniqueFd sock,
                            const std::string& refusal) {
  auto peer = peer_credentials(sock.get());
  if (!peer || peer->uid != ::getuid() || peer->pid == ::getpid()) return Refused{refusal};
  const pid_t pid = peer->pid;
  const bool other_build = runs_other_build(pid);
  if (!other_build && !path_missing(exe_path_of(pid))) return Refused{refusal};
  auto meta = read_keeper_meta(folder, key);
  if (meta && meta->keeper == pid && meta->resume != 0) {
    if (allow_handover) {
      // The keeper comes back as the keeper program beside us: this build's,
      // put there now when another build's stands there.
      if (auto exe = exe_path_of(::getpid())) (void)keeper_program_fd(*exe);
      (void)send_all(sock.get(), encode_keeper_frame(kHandover, std::string("\0\0\0\1", 4)));
      const auto sent = Clock::now();
      drain_and_close(sock.release(), 13s);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(13s - (Clock::now() - sent));
      if (wait_gone_or_same_exe(pid, std::max(left, 0ms)))
        return connect_keeper(folder, key, id, version, detach_foreign, false);
      return Refused{refusal};
    }
    auto parent = meta->child >= 2 ? parent_pid(meta->child) : std::nullopt;
    return OtherBuild{std::move(sock), *meta, parent && *parent == pid};
  }
  if (!other_build) return Refused{refusal};
  if (detach_foreign) {
    drain_detached(std::move(sock));
    return Refused{refusal};
  }
  const auto start = Clock::now();
  drain_and_close(sock.release(), 13s);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(13s - (Clock::now() - start));
  if (wait_process_gone(pid, std::max(left, 0ms))) {
    remove_files(folder, key);
    return NoKeeper{};
  }
  return Refused{refusal};
}

}  // namespace

KeeperConnection connect_keeper(const fs::path& folder, const std::string& key,
                                const std::optional<std::string>& session_id, uint32_t version, bool detach_foreign,
                                bool allow_handover) {
  const fs::path path = sock_path(folder, key);
  std::expected<UniqueFd, int> sock = std::unexpected(0);
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(80ms);
    sock = connect_keeper_socket(path);
    if (sock || sock.error() != ECONNREFUSED) break;
  }
  if (!sock) {
    const int err = sock.error();
    if (err != ENOENT && err != ECONNREFUSED) return Refused{"its socket: " + std::string(std::strerror(err))};
    auto meta = read_keeper_meta(folder, key);
    if (err == ECONNREFUSED && meta && meta->keeper != ::getpid() && process_alive(meta->keeper) &&
        runs_same_exe(meta->keeper))
      return Refused{"its keeper (pid " + pid_text(meta->keeper) + ") runs but does not answer"};
    remove_files(folder, key);
    return NoKeeper{};
  }
  auto peer = check_socket_peer(sock->get(), std::nullopt);
  if (!peer)
    return other_peer(folder, key, session_id, version, detach_foreign, allow_handover, std::move(*sock), peer.error());
  const pid_t p = peer->pid;
  auto line = read_keeper_line(sock->get(), 5s, p);
  if (!line) {
    if (line.error().text == "sent by another process")
      return Refused{"another process than its keeper (pid " + pid_text(p) + ") speaks for it"};
    return OtherVersion{std::move(*sock), p};
  }
  auto hello = parse_hello(*line);
  if (!hello || hello->meta.v != version) return OtherVersion{std::move(*sock), p};
  const auto& h = hello->meta;
  if (keeper_key(h.id) != key || (session_id && h.id != *session_id))
    return Refused{"its keeper holds another session"};
  if (h.keeper != p) return Refused{"its keeper (pid " + pid_text(p) + ") names another process"};
  if (h.child < 2) return Refused{"its session's process is not the keeper's child"};
  if (auto parent = parent_pid(h.child); parent && *parent != p)
    return Refused{"its session's process is not the keeper's child"};
  std::error_code ec;
  if (fs::exists(folder / (key + ".json"), ec)) {
    auto meta = read_keeper_meta(folder, key);
    if (!meta || meta->v != version || meta->keeper != h.keeper || meta->child != h.child || meta->resume != h.resume ||
        meta->id != h.id)
      return Refused{"its meta file disagrees with its keeper"};
  }
  auto nonce = hex_decode(hello->nonce);
  if (!nonce || nonce->size() != 16) return Refused{"its keeper sent no challenge"};
  return Verified{std::move(*sock), h, std::move(*nonce)};
}

std::optional<std::optional<size_t>> check_attach_reply(std::string_view line, std::string_view mine) {
  if (!text::is_valid_utf8(line)) return std::nullopt;
  const auto space = line.find(' ');
  if (line.substr(0, space) != hex_encode(mine)) return std::nullopt;
  if (space == std::string_view::npos) return std::optional<size_t>();
  std::string_view n = line.substr(space + 1);
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return std::optional<size_t>();
  // Leading zeros take no room: the value decides, digit by digit.
  uint64_t value = 0;
  for (char c : n) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kRingMax) return std::optional<size_t>();
  }
  return std::optional<size_t>(value);
}

AttachOutcome attach_keeper(const fs::path& folder, const std::string& session_id) {
  auto outcome = connect_keeper(folder, keeper_key(session_id), session_id, kVersion, false, true);
  if (auto* v = std::get_if<Verified>(&outcome)) {
    auto mine = random_nonce();
    if (!mine) return Refused{"no random nonce"};
    std::string proof("\0\0\0\3", 4);
    proof += v->challenge;
    proof += *mine;
    std::string frames = encode_keeper_frame(kProof, proof) + encode_keeper_frame(kWantLength, {});
    if (!send_all(v->socket.get(), frames)) return NoKeeper{};
    const std::string not_proven = "its keeper (pid " + pid_text(v->hello.keeper) + ") did not prove itself";
    auto line = read_keeper_line(v->socket.get(), 5s, static_cast<pid_t>(v->hello.keeper));
    if (!line) {
      if (process_alive(v->hello.keeper)) return Refused{not_proven};
      return NoKeeper{};
    }
    auto reply = check_attach_reply(*line, *mine);
    if (!reply) return Refused{not_proven};
    return Attached{std::move(v->socket), v->hello, *reply};
  }
  if (auto* o = std::get_if<OtherVersion>(&outcome)) {
    (void)send_all(o->socket.get(), encode_keeper_frame(kStop, {}));
    const auto start = Clock::now();
    while (true) {
      if (!process_alive(o->pid)) return NoKeeper{};
      if (Clock::now() - start > 13s)
        return Refused{"its keeper (pid " + pid_text(o->pid) + ") speaks another version and did not end"};
      std::this_thread::sleep_for(50ms);
    }
  }
  if (std::holds_alternative<OtherBuild>(outcome)) return Refused{"its keeper is changing builds"};
  if (auto* r = std::get_if<Refused>(&outcome)) return std::move(*r);
  return NoKeeper{};
}

namespace {

// `<folder> <key>`, or `--spare <folder>` without a key.
std::vector<std::string> keeper_arguments(const fs::path& folder, std::string_view key) {
  if (key.empty()) return {"--spare", folder.string()};
  return {folder.string(), std::string(key)};
}

}  // namespace

KeeperCommand keeper_command(const std::string& exe, const fs::path& folder, std::string_view key) {
  std::vector<std::string> argv{exe, "keeper"};
  std::ranges::move(keeper_arguments(folder, key), std::back_inserter(argv));
  return argv;
}

KeeperCommand keeper_program_command(const std::string& exe, const fs::path& folder, std::string_view key) {
  const int program_fd = keeper_program_fd(exe);
  if (program_fd < 0) return keeper_command(exe, folder, key);
  const std::string program = keeper_program_beside(exe);
  std::string app = exe;
  if (constexpr std::string_view kDeleted = " (deleted)"; app.ends_with(kDeleted))
    app.resize(app.size() - kDeleted.size());
  std::vector<std::string> argv{program, "--app", app};
  std::ranges::move(keeper_arguments(folder, key), std::back_inserter(argv));
  return {std::move(argv), program_fd};
}

std::expected<void, Failure> prepare_keeper_folder(const fs::path& folder) {
  auto made = create_private_dir(folder);
  if (!made) return std::unexpected(system_failure(made.error().value(), "keeper dir: " + made.error().message()));
  // Also the folder behind a link, which the above takes as it is.
  if (::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(system_failure(errno, "keeper dir: " + std::string(std::strerror(errno))));
  return {};
}

namespace {

// A keeper we started and our connection to it.
struct KeeperChild {
  UniqueFd socket;
  pid_t pid = 0;
  std::shared_ptr<std::atomic<bool>> exited;

  bool usable() const {
    // A spare sends nothing before its session: anything to read is its end.
    pollfd p{socket.get(), POLLIN, 0};
    return !exited->load() && ::poll(&p, 1, 0) == 0;
  }
  // Unused, a spare ends on the end of its connection.
  void let_go() { socket.reset(); }
  // A keeper we cannot use: killed (its reaper collects it).
  void kill() const {
    if (!exited->load()) ::kill(-pid, SIGKILL);
  }
};

// Starts the built command in a session of its own, with `stdin_fd` (or the
// null device) as its standard input and nothing else of the application:
// above all not the instance lock, which the next start must be able to
// take. The keeper is our child until it ends: whoever ends first, it is
// reaped.
std::expected<std::pair<pid_t, std::shared_ptr<std::atomic<bool>>>, Failure> spawn_keeper(const KeeperCommand& built,
                                                                                          int stdin_fd) {
  const auto& cmd = built.argv;
  process::DetachedOptions detached;
  detached.new_session = true;
  detached.stdin_fd = stdin_fd;
  const auto command = process::Command::argv(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
  auto spawned = built.program_fd >= 0 ? process::spawn_detached_file(command, detached, built.program_fd)
                                       : process::spawn_detached(command, detached);
  if (!spawned) return std::unexpected("keeper: " + spawned.error().sentence);
  const pid_t pid = *spawned;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  if (auto reaper = start_named_thread("keeper-reap",
                                       [pid, exited] {
                                         while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                                         }
                                         exited->store(true);
                                       });
      !reaper) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("keeper: " + reaper.error());
  }
  return std::pair{pid, std::move(exited)};
}

// A keeper that waits for its session on a socket pair with us.
std::expected<KeeperChild, Failure> spawn_spare(const fs::path& folder, const std::string& exe,
                                                const CommandBuilder& builder) {
  TRY(prepare_keeper_folder(folder));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(system_failure(errno, "keeper: " + std::string(std::strerror(errno))));
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // Both ends, before anything is sent: every message carries its sender.
  int on = 1;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ::setsockopt(theirs.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  auto [pid, exited] = TRY(spawn_keeper(builder(exe, folder, {}), theirs.get()));
  return KeeperChild{std::move(ours), pid, std::move(exited)};
}

// A keeper started for the session's key, connected on its socket once it
// listens there: every 20 ms, for at most 30 s or until it has ended.
std::expected<KeeperChild, Failure> spawn_for_key(const fs::path& folder, const std::string& key,
                                                  const std::string& exe, const CommandBuilder& builder) {
  auto [pid, exited] = TRY(spawn_keeper(builder(exe, folder, key), -1));
  KeeperChild child{UniqueFd(), pid, std::move(exited)};
  const fs::path path = sock_path(folder, key);
  const auto start = Clock::now();
  while (true) {
    auto sock = connect_keeper_socket(path);
    if (sock) {
      if (auto peer = check_socket_peer(sock->get(), pid); !peer) {
        child.kill();
        return std::unexpected("keeper refused: " + peer.error());
      }
      child.socket = std::move(*sock);
      return child;
    }
    if (child.exited->load() || Clock::now() - start >= 30s) {
      child.kill();
      return std::unexpected("keeper did not start: " + std::string(std::strerror(sock.error())));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The spare keeper of the application's folder, started ahead of need.
struct SpareSlot {
  std::mutex mu;
  bool wanted = false;
  bool starting = false;
  fs::path folder;
  std::string exe;
  CommandBuilder builder;
  std::optional<KeeperChild> spare;
};

SpareSlot& spare_slot() {
  static auto* slot = new SpareSlot;
  return *slot;
}

// Starts the spare off the caller's thread when one is wanted and none is
// there or on its way, a moment later: not beside the start of the window
// or of the session that took the last one, whose processor time it would
// take.
void refill_spare() {
  auto& slot = spare_slot();
  {
    std::lock_guard lk(slot.mu);
    if (!slot.wanted || slot.starting || (slot.spare && slot.spare->usable())) return;
    slot.starting = true;
  }
  auto started = start_named_thread("keeper-spare", [&slot] {
    std::this_thread::sleep_for(1s);
    std::unique_lock lk(slot.mu);
    const fs::path folder = slot.folder;
    const std::string exe = slot.exe;
    const CommandBuilder builder = slot.builder;
    lk.unlock();
    auto spare = spawn_spare(folder, exe, builder);
    if (!spare) log_line("keeper", "no spare keeper: %s", spare.error().sentence.c_str());
    lk.lock();
    slot.starting = false;
    if (slot.spare) slot.spare->let_go();
    slot.spare.reset();
    if (spare && slot.wanted && slot.folder == folder && slot.exe == exe) slot.spare = std::move(*spare);
    else if (spare) spare->let_go();
  });
  if (!started) {
    std::lock_guard lk(slot.mu);
    slot.starting = false;
  }
}

// The spare for `folder` and `exe` when one waits, usable.
std::optional<KeeperChild> take_spare(const fs::path& folder, const std::string& exe) {
  auto& slot = spare_slot();
  std::lock_guard lk(slot.mu);
  if (!slot.spare || slot.folder != folder || slot.exe != exe) return std::nullopt;
  KeeperChild spare = std::move(*slot.spare);
  slot.spare.reset();
  if (!spare.usable()) {
    spare.let_go();
    return std::nullopt;
  }
  return spare;
}

}  // namespace

void keep_spare_keeper(const fs::path& folder, const std::string& exe, CommandBuilder builder) {
  auto& slot = spare_slot();
  {
    std::lock_guard lk(slot.mu);
    if (slot.spare && (slot.folder != folder || slot.exe != exe)) {
      slot.spare->let_go();
      slot.spare.reset();
    }
    slot.wanted = true;
    slot.folder = folder;
    slot.exe = exe;
    slot.builder = std::move(builder);
  }
  refill_spare();
}

void end_spare_keeper() {
  auto& slot = spare_slot();
  std::lock_guard lk(slot.mu);
  slot.wanted = false;
  if (slot.spare) slot.spare->let_go();
  slot.spare.reset();
}

std::optional<pid_t> spare_keeper_pid() {
  auto& slot = spare_slot();
  std::lock_guard lk(slot.mu);
  if (!slot.spare || !slot.spare->usable()) return std::nullopt;
  return slot.spare->pid;
}

std::expected<StartedKeeper, Failure> start_keeper(const fs::path& folder, const Spec& spec, const std::string& exe,
                                                   const CommandBuilder& builder) {
  TRY(prepare_keeper_folder(folder));
  const std::string key = keeper_key(spec.id);
  const fs::path path = sock_path(folder, key);
  if (path.string().size() > kSocketPathMax) return std::unexpected("the keeper's socket path is too long");
  // Never a second keeper for the session, nor the files of one that still
  // runs: a keeper that was just told to stop gets the time to end.
  if (auto live = keeper_still_running(folder, key)) {
    if (!wait_process_gone(*live, 13s)) return std::unexpected("its keeper (pid " + pid_text(*live) + ") still runs");
  }
  remove_files(folder, key);
  // No frame may be longer than a keeper reads: a launch too large for one
  // is refused before a keeper is taken for it.
  const std::string body = spec_json(spec);
  if (body.size() > kFrameMax)
    return std::unexpected("keeper: the session's command and environment are over " + std::to_string(kFrameMax) +
                           " bytes");

  std::optional<KeeperChild> keeper = take_spare(folder, exe);
  // The next spare starts once this session runs, not beside its start.
  struct Refill {
    ~Refill() { refill_spare(); }
  } refill;
  if (!keeper) keeper = TRY(spawn_for_key(folder, key, exe, builder));
  const pid_t pid = keeper->pid;
  auto fail = [&](Failure why) -> std::unexpected<Failure> {
    keeper->kill();
    return std::unexpected(std::move(why));
  };
  UniqueFd sock = std::move(keeper->socket);
  if (auto w = send_all(sock.get(), encode_keeper_frame(kSpec, body)); !w)
    return fail(system_failure(w.error(), "keeper: " + std::string(std::strerror(w.error()))));
  auto line = read_keeper_line(sock.get(), 10s, pid);
  if (!line) return fail("the keeper did not start the session");
  auto meta = parse_keeper_meta(*line);
  if (!meta) return fail("the keeper did not start the session");
  if (meta->v != kVersion || meta->id != spec.id || meta->keeper != pid || meta->child < 2)
    return fail("the keeper started another session");
  if (auto parent = parent_pid(meta->child); parent && *parent != pid)
    return fail("the session's process is not the keeper's child");
  return StartedKeeper{std::move(sock), pid, *meta};
}

bool send_stop_frame(UniqueFd socket) {
  if (!send_all(socket.get(), encode_keeper_frame(kStop, {}))) return false;
  drain_detached(std::move(socket));
  return true;
}

bool send_keep_running(UniqueFd socket) {
  if (!send_all(socket.get(), encode_keeper_frame(kHandover, std::string("\0\0\0\0", 4)))) return false;
  drain_and_close(socket.release(), 5s);
  return true;
}

bool end_foreign_build_keeper(const fs::path& folder, const std::string& key, KeeperConnection outcome) {
  if (auto* v = std::get_if<Verified>(&outcome)) {
    bool sent = send_stop_frame(std::move(v->socket));
    remove_files(folder, key);
    return sent;
  }
  if (auto* o = std::get_if<OtherVersion>(&outcome)) return send_stop_frame(std::move(o->socket));
  if (auto* b = std::get_if<OtherBuild>(&outcome)) {
    if (send_stop_frame(std::move(b->socket)))
      log_line("", "keeper %s: told a keeper of another build (pid %lld) to end; not counted as verified", key.c_str(),
               static_cast<long long>(b->meta.keeper));
    return false;
  }
  return false;
}

bool stop_keeper_session(const fs::path& folder, const std::string& session_id) {
  const std::string key = keeper_key(session_id);
  return end_foreign_build_keeper(folder, key, connect_keeper(folder, key, session_id, kVersion, true, false));
}

bool keeper_alive_for_session(const fs::path& folder, std::string_view session_id) {
  const std::string key = keeper_key(session_id);
  auto meta = read_keeper_meta(folder, key);
  if (!meta || meta->id != session_id || meta->keeper == ::getpid()) return false;
  struct stat st;
  if (::lstat(sock_path(folder, key).c_str(), &st) != 0) return false;
  if (!runs_same_exe(meta->keeper)) {
    if (meta->resume != 1) return false;
    if (!runs_other_build(meta->keeper) && !path_missing(exe_path_of(meta->keeper))) return false;
  }
  return process_alive(meta->keeper) && process_alive(meta->child);
}

}  // namespace ondrel::keeper

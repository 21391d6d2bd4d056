#include "features/hostfs/client.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/failure.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/hostfs/helper_text.hpp"
#include "features/hostfs/service.hpp"
#include "features/hostfs/service_state.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFailureHold = std::chrono::seconds(4);
constexpr auto kProgramTextLimit = std::chrono::seconds(25);
constexpr uint32_t kFirstHelloLimitS = 25;
constexpr uint32_t kSecondHelloLimitS = 10;
constexpr size_t kReadBuffer = 1u << 20;

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// A host that is not reached: "offline: " and the reason.
Failure offline(std::string_view reason) { return {ErrorCode::not_connected, "offline: " + std::string(reason)}; }

Failure dropped(const std::string& host) { return offline(host + " dropped the link"); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// The service's standard output, read through one buffer.
class FdReader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)), buf_(kReadBuffer) {}

  // One line without its line feed; none at the end of the stream, on a read
  // error or when the line grows past `max`.
  std::optional<std::string> line(size_t max) {
    std::string out;
    for (;;) {
      if (pos_ == end_ && !fill()) return std::nullopt;
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
      out.append(start, take);
      pos_ += take;
      if (out.size() > max) return std::nullopt;
      if (nl) {
        ++pos_;
        return out;
      }
    }
  }

  // Exactly `n` bytes into a buffer of that size; false on a short read.
  bool exact(std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      if (pos_ < end_) {
        size_t take = std::min(end_ - pos_, n - got);
        std::memcpy(out.data() + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
        continue;
      }
      // Large bodies go straight into the answer's buffer.
      ssize_t r = ::read(fd_.get(), out.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t r = ::read(fd_.get(), buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      pos_ = 0;
      end_ = static_cast<size_t>(r);
      return true;
    }
  }

  UniqueFd fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

class HostfsSession {
 public:
  // What the reader thread shares with the requests of one session.
  struct Core {
    std::mutex mu;
    std::unordered_map<uint64_t, Sender<HostfsResult>> pending;
    std::atomic<bool> alive{true};
  };

  ~HostfsSession() {
    // Closing the service's input ends it on the host; the child is reaped
    // in the background.
    std::lock_guard lk(writer_mu);
    input.reset();
  }

  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::atomic<uint64_t> next_id{1};
  std::mutex writer_mu;
  UniqueFd input;
  process::Child child;
};

namespace {

// The time a failed start is held from, on the clock the service was given.
Clock::time_point hold_now(const HostfsState& st) { return read_clock(st.clock); }

std::optional<std::string> prepare_host(HostfsState& st, const std::string& host) {
  HostPreparationStep step;
  {
    std::lock_guard lk(st.prepare_mu);
    step = st.prepare;
  }
  return step ? step(host) : std::nullopt;
}

process::Command transport_command(const HostfsState& st, const std::string& host, const std::string& line) {
  if (st.transport) return st.transport(host, line);
  process::Command cmd = ssh_command(host);
  cmd.args.insert(cmd.args.end(), {"-T", host, "--", line});
  return cmd;
}

std::shared_ptr<std::mutex> start_lock(HostfsState& st, const std::string& host) {
  std::lock_guard lk(st.start_locks_mu);
  auto& slot = st.start_locks[host];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The open session, none when a start may be tried, or the remembered
// failure while it is fresh.
std::expected<HostfsSessionPtr, Failure> live_session(HostfsState& st, const std::string& host) {
  const auto now = hold_now(st);
  std::lock_guard lk(st.links_mu);
  auto it = st.links.find(host);
  if (it == st.links.end()) return nullptr;
  HostfsLinkRecord& rec = it->second;
  if (rec.session && rec.session->core->alive.load()) return rec.session;
  if (rec.failed_at && now - *rec.failed_at < kFailureHold)
    return std::unexpected(offline(host + " is not reachable (" + rec.link.error.value_or("") + ")"));
  return nullptr;
}

void reader_loop(std::weak_ptr<HostfsState> owner, std::shared_ptr<HostfsSession::Core> core, UniqueFd out,
                 std::string host) {
  FdReader reader(std::move(out));
  for (;;) {
    auto line = reader.line(kHostfsReplyMax);
    if (!line) break;
    auto head = json::parse(*line);
    if (!head || !head->is_object()) continue;
    uint64_t len = 0;
    if (auto it = head->find("len"); it != head->end() && it->is_number_unsigned()) len = it->get<uint64_t>();
    if (len > kHostfsReplyMax) break;
    std::string body;
    if (len > 0 && !reader.exact(body, static_cast<size_t>(len))) break;
    auto id = head->find("id");
    if (id == head->end() || !id->is_number_unsigned()) continue;
    std::optional<Sender<HostfsResult>> slot;
    {
      std::lock_guard lk(core->mu);
      auto node = core->pending.extract(id->get<uint64_t>());
      if (node) slot.emplace(std::move(node.mapped()));
    }
    if (slot) slot->send(HostfsReply{std::move(*head), std::move(body)});
  }
  core->alive.store(false);
  std::unordered_map<uint64_t, Sender<HostfsResult>> waiting;
  {
    std::lock_guard lk(core->mu);
    waiting.swap(core->pending);
  }
  // The link reads as down before any waiting caller hears that it dropped.
  HostfsSessionPtr let_go;
  if (auto st = owner.lock()) {
    std::lock_guard lk(st->links_mu);
    auto it = st->links.find(host);
    if (it != st->links.end() && it->second.session && it->second.session->core == core) {
      let_go = std::move(it->second.session);
      it->second.link.up = false;
      it->second.link.reconnecting = true;
    }
  }
  for (auto& [id, slot] : waiting) slot.send(std::unexpected(dropped(host)));
}

struct Started {
  HostfsSessionPtr session;
  std::optional<uint64_t> rtt_ms;
  std::optional<std::string> home;
};

std::expected<Started, Failure> open_session(const std::shared_ptr<HostfsState>& st, const std::string& host) {
  std::string_view text = hostfs_helper_text();
  process::Command cmd = transport_command(*st, host, hostfs_bootstrap_line(text.size()));
  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return std::unexpected(explain_spawn_failure("ssh", child.error()));
  if (!child->stdin_pipe()) return std::unexpected(std::string("no stdin"));

  // The program text goes first; a host that does not take it in time is
  // given up.
  auto [tx, rx] = make_channel<UniqueFd>();
  (void)start_named_thread("hostfs-program", [fd = std::move(child->stdin_pipe()), text, tx = std::move(tx)]() mutable {
    (void)write_all(fd.get(), text);
    tx.send(std::move(fd));
  });
  auto handed = rx.recv_for(kProgramTextLimit);
  if (handed.status != Receiver<UniqueFd>::Status::Value) {
    child->kill_group(SIGKILL);
    child->wait();
    return std::unexpected(offline(host + " did not take the file service within 25 s"));
  }
  if (!child->stdout_pipe()) return std::unexpected(std::string("no stdout"));

  auto session = std::make_shared<HostfsSession>();
  session->input = std::move(*handed.value);
  UniqueFd out = std::move(child->stdout_pipe());
  session->child = std::move(*child);
  (void)start_named_thread("hostfs-read", [owner = std::weak_ptr<HostfsState>(st), core = session->core,
                                           out = std::move(out), host]() mutable {
    reader_loop(std::move(owner), std::move(core), std::move(out), std::move(host));
  });

  auto fail = [&](Failure reason) -> std::expected<Started, Failure> {
    session->core->alive.store(false);
    session->child.kill_group(SIGKILL);
    return std::unexpected(std::move(reason));
  };
  auto first = hostfs_request(*session, host, Json{{"op", "hello"}}, {}, kFirstHelloLimitS);
  if (!first) return fail(first.error());
  auto ok = first->head.find("ok");
  if (ok == first->head.end() || *ok != true) return fail(host + ": the file service did not start");
  Started started{session, std::nullopt, std::nullopt};
  if (auto home = first->head.find("home"); home != first->head.end() && home->is_string())
    started.home = home->get<std::string>();
  auto t0 = Clock::now();
  if (hostfs_request(*session, host, Json{{"op", "hello"}}, {}, kSecondHelloLimitS)) {
    started.rtt_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }
  return started;
}

// ---- the answer cache

void cache_store(HostfsState& st, const std::string& key, const HostfsReply& reply) {
  std::lock_guard lk(st.cache_mu);
  uint64_t size = key.size() + 256 + reply.body.size();
  if (auto it = st.cache.find(key); it != st.cache.end()) {
    st.cache_size -= std::min(st.cache_size, it->second.size);
    st.cache.erase(it);
  }
  st.cache[key] = HostfsCachedAnswer{reply, ++st.cache_counter, size};
  st.cache_size += size;
  while (st.cache_size > kHostfsCacheMax && st.cache.size() > 1) {
    auto oldest = st.cache.begin();
    for (auto it = st.cache.begin(); it != st.cache.end(); ++it)
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    st.cache_size -= std::min(st.cache_size, oldest->second.size);
    st.cache.erase(oldest);
  }
}

std::optional<HostfsReply> cache_lookup(HostfsState& st, const std::string& key) {
  std::lock_guard lk(st.cache_mu);
  auto it = st.cache.find(key);
  if (it == st.cache.end()) return std::nullopt;
  return it->second.reply;
}

// The code of a refusal's `kind`, as the service names the kinds the app
// tells apart; none for another or no kind.
ErrorCode refusal_code(std::string_view kind) {
  if (kind == "not_a_file") return ErrorCode::not_a_file;
  // A path outside what the service may reach (a service older than the
  // path's folder) and a call it does not run: asking again gets the same.
  if (kind == "outside" || kind == "not_offered") return ErrorCode::unsupported;
  if (kind == "no_forge") return ErrorCode::no_remote;
  if (kind == "no_login") return ErrorCode::needs_login;
  return ErrorCode::none;
}

}  // namespace

Failure hostfs_refusal(const Json& head) {
  if (auto missing = head.find("missing"); missing != head.end() && *missing == true)
    return Failure(ErrorCode::missing, "missing");
  auto err = head.find("err");
  if (err == head.end() || !err->is_string()) return std::string("failed");
  auto kind = head.find("kind");
  ErrorCode code = kind != head.end() && kind->is_string() ? refusal_code(kind->get_ref<const std::string&>())
                                                           : ErrorCode::none;
  return Failure(code, err->get<std::string>());
}

std::expected<HostfsSessionPtr, Failure> start_hostfs_helper(HostFileService& files, const std::string& host) {
  auto st = hostfs_state(files);
  auto live = live_session(*st, host);
  if (!live || *live) return live;
  auto lock = start_lock(*st, host);
  std::lock_guard held(*lock);
  live = live_session(*st, host);
  if (!live || *live) return live;

  std::expected<Started, Failure> started = std::unexpected(Failure());
  if (auto refused = prepare_host(*st, host)) started = std::unexpected(Failure(*refused));
  else started = open_session(st, host);
  HostfsSessionPtr let_go;  // a session held before goes after the table lock
  const auto ended_at = hold_now(*st);
  std::lock_guard lk(st->links_mu);
  HostfsLinkRecord& rec = st->links[host];
  let_go = std::move(rec.session);
  rec.link.since_ms = now_ms();
  if (started) {
    rec.session = started->session;
    rec.link.up = true;
    rec.link.reconnecting = false;
    rec.link.error.reset();
    rec.failed_at.reset();
    rec.link.rtt_ms = started->rtt_ms;
    rec.link.home = started->home;
    return started->session;
  }
  // The record keeps the reason without the prefix; the failure has it once.
  std::string_view reason = started.error().sentence;
  if (reason.starts_with("offline:")) reason.remove_prefix(8);
  std::string why(text::trim(reason));
  rec.failed_at = ended_at;
  rec.link.error = why;
  rec.link.rtt_ms.reset();
  rec.link.reconnecting = rec.link.up || rec.link.reconnecting;
  rec.link.up = false;
  return std::unexpected(offline(why));
}

HostfsResult hostfs_request(HostfsSession& session, const std::string& host, const Json& request, std::string_view body,
                            uint32_t limit_s) {
  uint64_t id = session.next_id.fetch_add(1);
  Json req = request;
  req["id"] = id;
  req["len"] = static_cast<uint64_t>(body.size());
  auto [tx, rx] = make_channel<HostfsResult>();
  HostfsSession::Core& core = *session.core;
  {
    std::lock_guard lk(core.mu);
    if (!core.alive.load()) return std::unexpected(dropped(host));
    core.pending.emplace(id, std::move(tx));
  }
  auto forget = [&] {
    std::lock_guard lk(core.mu);
    core.pending.erase(id);
  };
  std::string line = json::dump(req);
  line.push_back('\n');
  bool written;
  {
    std::lock_guard lk(session.writer_mu);
    written = session.input && write_all(session.input.get(), line) && write_all(session.input.get(), body);
  }
  if (!written) {
    core.alive.store(false);
    forget();
    return std::unexpected(dropped(host));
  }
  auto got = rx.recv_for(std::chrono::seconds(limit_s));
  if (got.status != Receiver<HostfsResult>::Status::Value) {
    forget();
    return std::unexpected(Failure(ErrorCode::slow, host + " did not answer within " + std::to_string(limit_s) + " s"));
  }
  return std::move(*got.value);
}

namespace {
thread_local bool t_fresh = false;
}  // namespace

FreshHostCalls::FreshHostCalls() : outer_(t_fresh) { t_fresh = true; }
FreshHostCalls::~FreshHostCalls() { t_fresh = outer_; }
bool fresh_host_calls() { return t_fresh; }

HostfsResult hostfs_call(HostFileService& files, const std::string& host, const Json& request, std::string_view body,
                         bool may_cache) {
  may_cache = may_cache && !t_fresh;
  auto st = hostfs_state(files);
  std::string key;
  if (may_cache) key = host + '\x01' + json::dump(request);
  auto answer = [&]() -> HostfsResult {
    auto session = TRY(start_hostfs_helper(files, host));
    return hostfs_request(*session, host, request, body, kHostfsCallLimitS);
  }();
  if (!answer) {
    if (may_cache && answer.error().code == ErrorCode::not_connected)
      if (auto kept = cache_lookup(*st, key)) return std::move(*kept);
    return answer;
  }
  auto ok = answer->head.find("ok");
  if (ok != answer->head.end() && *ok == true) {
    if (may_cache && answer->body.size() <= kHostfsCacheEntryMax) cache_store(*st, key, *answer);
    return answer;
  }
  return std::unexpected(hostfs_refusal(answer->head));
}

std::optional<std::string> hostfs_session(HostFileService& files, const std::string& host) {
  if (auto home = lookup_host_link(files, host).home) return home;
  (void)start_hostfs_helper(files, host);
  return lookup_host_link(files, host).home;
}

HostLink lookup_host_link(HostFileService& files, const std::string& host) {
  auto st = hostfs_state(files);
  std::lock_guard lk(st->links_mu);
  auto it = st->links.find(host);
  return it == st->links.end() ? HostLink{} : it->second.link;
}

Json host_link_json(const HostLink& link) { return write_record(link); }

void drop_host_session(HostfsState& st, const std::string& host) {
  HostfsSessionPtr let_go;
  std::lock_guard lk(st.links_mu);
  auto it = st.links.find(host);
  if (it == st.links.end() || !it->second.session) return;
  let_go = std::move(it->second.session);
  it->second.link.up = false;
  it->second.link.reconnecting = true;
}

void drop_host_session(HostFileService& files, const std::string& host) {
  drop_host_session(*hostfs_state(files), host);
}

}  // namespace ondrel

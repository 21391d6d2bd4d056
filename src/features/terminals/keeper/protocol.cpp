#include "features/terminals/keeper/protocol.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/failure.hpp"
#include "base/files.hpp"

namespace ondrel::keeper {

namespace {

template <class T>
std::expected<T, std::string> member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  return json::read_as<T>(*it);
}

}  // namespace

std::string spec_json(const Spec& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["argv"] = s.argv;
  j["cwd"] = s.cwd;
  Json env = Json::array();
  for (const auto& [k, v] : s.env) env.push_back(Json::array({k, v}));
  j["env"] = std::move(env);
  j["cols"] = s.cols;
  j["rows"] = s.rows;
  j["idle_secs"] = s.idle_secs;
  return json::dump(j);
}

std::expected<Spec, std::string> parse_spec(std::string_view text) {
  bool repeated = false;
  auto j = TRY(json::parse(text, &repeated));
  if (repeated) return std::unexpected("a key of the session's start record is given twice");
  if (!j.is_object()) return std::unexpected(json::invalid_type(j, "struct Spec"));
  Spec s;
  auto id = TRY(member<std::string>(j, "id"));
  auto argv = TRY(member<std::vector<std::string>>(j, "argv"));
  auto cwd = TRY(member<std::string>(j, "cwd"));
  auto env = TRY(member<std::vector<std::vector<std::string>>>(j, "env"));
  for (auto& pair : env) {
    if (pair.size() != 2) return std::unexpected("an environment entry is not a pair");
    s.env.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  auto cols = TRY(member<uint16_t>(j, "cols"));
  auto rows = TRY(member<uint16_t>(j, "rows"));
  if (j.contains("idle_secs")) {
    auto idle = TRY(member<uint64_t>(j, "idle_secs"));
    s.idle_secs = idle;
  }
  s.id = std::move(id);
  s.argv = std::move(argv);
  s.cwd = std::move(cwd);
  s.cols = cols;
  s.rows = rows;
  return s;
}

namespace {
Json meta_object(const KeeperMeta& m) {
  Json j = Json::object();
  j["v"] = m.v;
  j["id"] = m.id;
  j["keeper"] = m.keeper;
  j["child"] = m.child;
  j["resume"] = m.resume;
  return j;
}
}  // namespace

std::string meta_json(const KeeperMeta& m) { return json::dump(meta_object(m)); }

std::string hello_json(const KeeperMeta& m, std::string_view nonce_hex) {
  Json j = meta_object(m);
  j["nonce"] = std::string(nonce_hex);
  return json::dump(j);
}

std::expected<Hello, std::string> parse_hello(std::string_view text) {
  auto meta = TRY(parse_keeper_meta(text));
  auto j = json::parse(text);
  auto nonce = TRY(member<std::string>(*j, "nonce"));
  return Hello{std::move(meta), std::move(nonce)};
}

uint64_t keeper_idle_secs(const std::optional<std::string>& hours) {
  constexpr uint64_t kDay = 86400;
  if (!hours) return kDay;
  std::string_view t = *hours;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDay;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDay;
    if (n > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return kDay;  // out of range
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return kDay;
  if (n > std::numeric_limits<uint64_t>::max() / 3600) return std::numeric_limits<uint64_t>::max();
  return n * 3600;
}

uint64_t keeper_idle_secs() {
  const char* v = std::getenv("ONDREL_KEEPER_IDLE_HOURS");
  return keeper_idle_secs(v ? std::optional<std::string>(v) : std::nullopt);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> random_nonce() {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out(16, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

std::expected<size_t, IoError> read_from_peer(int fd, pid_t pid, char* buf, size_t len) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
  while (true) {
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError{errno, std::strerror(errno)});
    bool from_peer = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          ::close(passed);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        from_peer = cred.pid == pid;
      }
    }
    if (n == 0) return 0;
    if (!from_peer) return std::unexpected(IoError{EACCES, "sent by another process"});
    return static_cast<size_t>(n);
  }
}

namespace {

bool is_timeout(const IoError& e) { return e.err == EAGAIN || e.err == EWOULDBLOCK; }

IoError cut_short() { return IoError{ETIMEDOUT, "timed out inside a frame"}; }

}  // namespace

std::expected<void, IoError> read_exact_from_peer(int fd, pid_t pid, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = read_from_peer(fd, pid, buf + got, len - got);
    if (!n) return std::unexpected(got > 0 && is_timeout(n.error()) ? cut_short() : n.error());
    if (*n == 0) return std::unexpected(IoError{EPIPE, "unexpected end of the stream"});
    got += *n;
  }
  return {};
}

std::expected<Frame, IoError> read_keeper_frame(int fd, pid_t pid) {
  unsigned char head[5];
  TRY(read_exact_from_peer(fd, pid, reinterpret_cast<char*>(head), 5));
  const uint32_t len = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
  if (len > kFrameMax) return std::unexpected(IoError{EINVAL, "frame too long"});
  Frame f;
  f.kind = head[0];
  f.body.resize(len);
  if (len)
    if (auto body = read_exact_from_peer(fd, pid, f.body.data(), len); !body)
      return std::unexpected(is_timeout(body.error()) ? cut_short() : body.error());
  return f;
}

std::expected<void, int> send_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EPIPE);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<size_t, int> write_input_frames(int fd, std::string_view bytes) {
  const size_t take = std::min(bytes.size(), kFrameMax);
  TRY(send_all(fd, encode_keeper_frame(kInput, bytes.substr(0, take))));
  return take;
}

std::expected<void, Failure> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // "<key>.json" is written whole through "<key>.tmp", which a failure
  // leaves where it is.
  return write_file_atomic(path, bytes,
                           {.mode = 0600,
                            .sync_file = false,
                            .replace_extension = true,
                            .temp_kept_when_rename_fails = true,
                            .temp_kept_when_write_fails = true});
}

void drain_and_close(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace ondrel::keeper

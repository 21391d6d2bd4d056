#include "features/companion/client/socket_http.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/text.hpp"

namespace ondrel {

namespace {

timeval to_timeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

bool socket_of_this_account(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  // The folder the socket lies in, once links are followed.
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return false;
  std::string folder = std::filesystem::path(real).parent_path().string();
  struct stat dir{};
  return ::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == ::geteuid();
}

std::optional<UniqueFd> open_service_socket(const std::string& path, std::chrono::nanoseconds read_limit) {
  if (!socket_of_this_account(path)) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // A zero duration would mean "no time-out" to the system.
  if (read_limit <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // Set before connecting: the send time-out is also how long connect()
  // waits on a daemon whose backlog is full because it accepts no one.
  timeval rcv = to_timeval(read_limit);
  timeval snd = to_timeval(kSocketWriteLimit);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
    return std::nullopt;
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // Requests carry the person's data: only a process of this account gets them.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return std::nullopt;
  return fd;
}

SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra) {
  auto fd = open_service_socket(socket, read_limit);
  if (!fd) return std::unexpected(SocketFailure{});
  auto fail = [](std::string text) { return std::unexpected(SocketFailure{std::move(text)}); };
  // The request is written within the write limit, however long or short
  // the caller would wait for the answer.
  const auto written_by = std::chrono::steady_clock::now() + kSocketWriteLimit;
  if (auto w = write_all(fd->get(), write_http_request(method, path, body, "application/json", extra), written_by); !w)
    return fail(w.error());

  // Each read may wait the read limit, as the receive time-out does: an
  // answer that keeps coming is read whole however long it takes.
  HttpClientLimits limits;
  limits.each_read = read_limit;
  BufferedReader reader(fd->get(), limits);
  auto answer = read_http_answer(reader, kMaxAnswerBytes);
  if (!answer) return fail(std::move(answer.error()));
  return std::move(*answer);
}

std::string percent_encode_query(std::string_view text) { return ondrel::text::percent_encode_unreserved(text); }

}  // namespace ondrel

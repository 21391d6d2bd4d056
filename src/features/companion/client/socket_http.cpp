#include "features/companion/client/socket_http.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.hpp"

namespace ondrel {

namespace {

timeval to_timeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

std::string refused(const std::string& path, std::string_view why) {
  return "Ondrel's socket " + path + " was not used: " + std::string(why) + ".";
}

}  // namespace

std::optional<std::string> socket_refusal(const std::string& path) {
  if (!path.starts_with('/')) return refused(path, "the path is not absolute");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there: connecting fails quietly
  if (!S_ISSOCK(st.st_mode)) return refused(path, "it is not a socket");
  if (st.st_uid != ::geteuid()) return refused(path, "it belongs to another account");
  std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return refused(path, "its folder cannot be read");
  if (dir.st_uid != ::geteuid()) return refused(path, "its folder belongs to another account");
  if ((dir.st_mode & 022) != 0) return refused(path, "other accounts can change its folder");
  return std::nullopt;
}

std::expected<UniqueFd, std::optional<std::string>> open_service_socket(const std::string& path,
                                                                        std::chrono::nanoseconds read_limit) {
  if (auto why = socket_refusal(path)) return std::unexpected(why);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::nullopt);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::nullopt);
  // A zero duration would mean "no time-out" to the system.
  if (read_limit <= std::chrono::nanoseconds::zero()) return std::unexpected(std::nullopt);
  // Set before connecting: the send time-out is also how long connect()
  // waits on a daemon whose backlog is full because it accepts no one.
  timeval rcv = to_timeval(read_limit);
  timeval snd = to_timeval(std::min<std::chrono::nanoseconds>(read_limit, kSocketWriteLimit));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
    return std::unexpected(std::nullopt);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::nullopt);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
    return std::unexpected(refused(path, "the process behind it runs under another account"));
  return fd;
}

SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + read_limit;
  auto fd = open_service_socket(socket, read_limit);
  if (!fd) return std::unexpected(SocketFailure{fd.error()});
  auto fail = [](std::string text) { return std::unexpected(SocketFailure{std::move(text)}); };
  // The request is written within the write limit, however long the caller
  // would wait for the answer.
  const auto written_by = std::min(deadline, now + kSocketWriteLimit);
  if (auto w = write_all(fd->get(), write_http_request(method, path, body, "application/json", extra), written_by); !w)
    return fail(w.error());

  BufferedReader reader(fd->get(), deadline);
  auto answer = read_http_answer(reader, kMaxAnswerBytes);
  if (!answer) return fail(std::move(answer.error()));
  return std::move(*answer);
}

std::string percent_encode_query(std::string_view text) { return ondrel::text::percent_encode_unreserved(text); }

}  // namespace ondrel

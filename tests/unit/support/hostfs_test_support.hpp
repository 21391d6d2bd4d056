// A host for the file service tests without ssh: a private HOME folder, the
// service started there with python3 over plain pipes by the same remote
// command line ssh would run, and a transport for the client that runs that
// line in a local shell.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helper_text.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/service.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

namespace fs = std::filesystem;

// A home folder on a sandbox, with its ~/src (where the service works);
// paths are the plain text the service takes.
class TempHome {
 public:
  TempHome() { box_.mkdir("src"); }

  const std::string& home() const { return home_; }
  std::string path(const std::string& rel) const { return home_ + "/" + rel; }
  void write(const std::string& rel, const std::string& bytes) const { box_.write(rel, bytes); }
  std::string read(const std::string& rel) const { return box_.read(rel); }
  // A `git` first on the service's PATH that waits `seconds` before the real
  // one runs; with `starts`, each run first adds a line to that file.
  void slow_git(double seconds, const std::string& starts = {}) const {
    std::string real_git = "/usr/bin/git";
    const std::string note = starts.empty() ? std::string() : "echo run >> '" + starts + "'\n";
    write(".local/bin/git",
          "#!/bin/sh\n" + note + "sleep " + std::to_string(seconds) + "\nexec " + real_git + " \"$@\"\n");
    fs::permissions(path(".local/bin/git"), fs::perms::owner_all);
  }

 private:
  Sandbox box_;
  std::string home_ = box_.root.string();
};

// The host the tests name; LocalTransport serves every host from its home.
inline const std::string kHost = "pipe-host";

// The local stand-in for "ssh host -- line": the line run by bash with HOME
// set to the test home.
inline process::Command local_service_command(const std::string& home, const std::string& line) {
  return process::Command::argv("/bin/bash", {"-c", line}).env("HOME", home);
}

// A host file service of its own that serves every host from a local
// service in `home` (on `clock` when given); counts the starts.
class LocalTransport {
 public:
  explicit LocalTransport(const std::string& home, SteadyNow clock = {})
      : route_(std::make_shared<Route>()), files_(transport(route_), std::move(clock)) {
    set(home);
  }
  // Further starts run in `home`.
  void set(const std::string& home) {
    std::lock_guard lk(route_->mu);
    route_->home = home;
    route_->fail = false;
  }
  // Further starts fail: the stand-in for ssh ends at once.
  void fail_starts() {
    std::lock_guard lk(route_->mu);
    route_->fail = true;
  }
  int starts() const { return route_->starts.load(); }
  HostFileService& files() { return files_; }

 private:
  struct Route {
    std::mutex mu;
    std::string home;
    bool fail = false;
    std::atomic<int> starts{0};
  };
  static HostfsTransport transport(std::shared_ptr<Route> route) {
    return [route](const std::string&, const std::string& line) {
      ++route->starts;
      std::lock_guard lk(route->mu);
      if (route->fail) return process::Command::argv("/bin/sh", {"-c", "exec 0<&-; exit 255"});
      return local_service_command(route->home, line);
    };
  }

  std::shared_ptr<Route> route_;
  HostFileService files_;
};

// Sets a file's access and change times to `seconds` after the epoch.
// A transport that runs the real host file service with `patch` (Python
// run after its operations are defined, before it starts serving) applied:
// a test wraps an entry of OPS to make a look answer as a host in a race or
// a slow host would.
inline HostfsTransport patched_service(const std::string& home, const std::string& patch) {
  const std::string code = "import sys\nsrc = sys.stdin.buffer.read(" + std::to_string(hostfs_helper_text().size()) +
                           ").decode()\nsrc = src[:src.rindex('main()')] + '''\n" + patch +
                           "main()\n'''\nexec(compile(src, 'hostfs_helper', 'exec'))\n";
  return [home, code](const std::string&, const std::string&) {
    return process::Command::argv("python3", {"-I", "-u", "-c", code}).env("HOME", home);
  };
}

inline void set_mtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The process id of the host's service (starting it when needed).
inline int service_pid(HostFileService& files, const std::string& host) {
  auto hello = hostfs_call(files, host, Json{{"op", "hello"}}, {}, false);
  EXPECT_TRUE(hello) << hello.error();
  return hello ? hello->head["pid"].get<int>() : -1;
}

// Waits (at most 5 s) until the client has seen the host's link go.
inline void wait_until_down(HostFileService& files, const std::string& host) {
  ondrel::testing::eventually([&] { return !lookup_host_link(files, host).up; }, std::chrono::seconds(5));
}

// Kills the host's service (a local child) and waits for the client to see
// the link go.
inline void kill_service(HostFileService& files, const std::string& host, int pid) {
  ::kill(pid, SIGKILL);
  wait_until_down(files, host);
}

// The service over plain pipes, started exactly as on a host.
class ServicePipe {
 public:
  explicit ServicePipe(const std::string& home) {
    std::string_view text = hostfs_helper_text();
    auto child = process::spawn(local_service_command(home, hostfs_bootstrap_line(text.size())), process::Stdio::Pipe,
                                process::Stdio::Pipe, process::Stdio::Null);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    in_ = std::move(child_.stdin_pipe());
    out_ = std::move(child_.stdout_pipe());
    send(std::string(text));
  }

  // Raw bytes to the service.
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(in_.get(), bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // One request: the header (with `id` and `len` added) and the body.
  void request(Json head, uint64_t id, const std::string& body = {}) {
    head["id"] = id;
    head["len"] = body.size();
    send(json::dump(head) + "\n" + body);
  }

  struct Reply {
    std::string line;
    Json head;
    std::string body;
  };
  // The next reply, within 20 s.
  std::optional<Reply> next() {
    Reply r;
    auto line = read_line();
    if (!line) return std::nullopt;
    r.line = *line;
    auto head = json::parse(r.line);
    if (!head) return std::nullopt;
    r.head = *head;
    uint64_t len = r.head.value("len", uint64_t{0});
    while (buf_.size() < len && fill()) {
    }
    if (buf_.size() < len) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // Sends one request and answers its reply.
  Reply call(Json head, const std::string& body = {}) {
    uint64_t id = ++last_id_;
    request(std::move(head), id, body);
    auto r = next();
    if (!r) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(r->head.value("id", uint64_t{0}), id);
    return *r;
  }
  void close_input() { in_.reset(); }
  process::Child& child() { return child_; }

 private:
  bool fill() {
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(out_.get(), tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::optional<std::string> read_line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  process::Child child_;
  UniqueFd in_, out_;
  std::string buf_;
  uint64_t last_id_ = 1000;
};

}  // namespace ondrel::testing

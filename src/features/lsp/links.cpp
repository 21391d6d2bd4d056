/*
 * Starts a language server as a child process or through a host's file service, and returns a link
 * for sending and stopping plus a reader for what comes back. The reader is returned unstarted,
 * because its thread needs the server object that the caller builds around the link. Both kinds of
 * reader pass parsed messages to handle_lsp_message and call lsp_server_ended when their loop is
 * over. Locally the link owns the child and its input, while the reader owns its output.
 */
#include "features/lsp/links.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/failure.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "features/hostfs/client.hpp"
#include "features/lsp/framing.hpp"
#include "features/lsp/server_table.hpp"

namespace ondrel::lsp {

namespace {

using K = StartFailure::Kind;

// Whether the child has ended, without reaping it, so that its pid still
// names its process group for the signals that follow.
bool has_exited(pid_t pid) {
  // The zeroed info matters: with WNOHANG the call also succeeds while the child still runs, and
  // si_pid then stays 0 and differs from pid. ECHILD means there is no such child left to wait
  // for, so it counts as ended.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// stop and ended may come in any order, even from different threads, and the destructor repeats
// ended. Each goes through take, so the first one signals and reaps the child and the others find
// nothing to do.
class LocalLink : public LspLink {
 public:
  LocalLink(UniqueFd in, process::Child child) : in_(std::move(in)), child_(std::move(child)) {}
  ~LocalLink() override { ended(); }

  std::expected<void, std::string> send(std::string_view body) override {
    std::string framed = frame_lsp_message(body);
    // Held for the whole message: a write may take only part of it, and another sender's bytes
    // must not land between the pieces.
    std::lock_guard lk(write_mu_);
    size_t done = 0;
    while (done < framed.size()) {
      ssize_t n = ::write(in_.get(), framed.data() + done, framed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void stop() override {
    auto child = take();
    if (!child) return;
    pid_t pid = child->pid();
    ::kill(-pid, SIGTERM);
    // The group gets 2 seconds after SIGTERM, checked every 50 ms, so about 40 checks; a leader
    // that ends early cuts the wait short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!has_exited(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Whatever is left of the group goes too, also when the leader has ended.
    ::kill(-pid, SIGKILL);
    // Reaped only after the last signal, because a pid that has been waited for may be given to
    // another process.
    child->wait();
  }

  void ended() override {
    auto child = take();
    if (!child) return;
    ::kill(-child->pid(), SIGKILL);
    child->wait();
  }

 private:
  std::optional<process::Child> take() {
    std::lock_guard lk(child_mu_);
    return std::exchange(child_, std::nullopt);
  }
  std::mutex write_mu_;
  UniqueFd in_;
  std::mutex child_mu_;
  std::optional<process::Child> child_;
};

class LocalReader : public LspReader {
 public:
  explicit LocalReader(UniqueFd out) : out_(std::move(out)) {}
  void start(const ServerPtr& server) override {
    (void)start_named_thread("", [server, out = std::move(out_)]() mutable {
      FdReader reader(out.get());
      // A body that does not parse as JSON is skipped and reading goes on; the loop ends when no
      // further message can be read.
      while (auto body = read_lsp_message(reader)) {
        auto msg = json::parse(*body);
        if (msg) handle_lsp_message(*server, *msg);
      }
      lsp_server_ended(server);
    });
  }

 private:
  UniqueFd out_;
};

// A stop on a host that does not answer must not hold the caller for the
// service's whole call limit.
constexpr std::chrono::seconds kHostStopBound{3};

class HostLink : public LspLink {
 public:
  HostLink(std::shared_ptr<HostFileService> files, std::string host, std::string sid)
      : files_(std::move(files)), host_(std::move(host)), sid_(std::move(sid)) {}

  std::expected<void, std::string> send(std::string_view body) override {
    TRY(sentence_only(hostfs_call(*files_, host_, Json{{"op", "lsp_send"}, {"sid", sid_}}, body, false)));
    return {};
  }

  void stop() override {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    // Shared with the thread, which may still be inside its call when the bounded wait gives up
    // and this frame is gone. For the same reason the thread gets copies of the members.
    auto done = std::make_shared<Done>();
    (void)start_named_thread("lsp-host-stop", [done, files = files_, host = host_, sid = sid_] {
      (void)hostfs_call(*files, host, Json{{"op", "lsp_stop"}, {"sid", sid}}, {}, false);
      std::lock_guard lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    std::unique_lock lk(done->mu);
    done->cv.wait_for(lk, kHostStopBound, [&] { return done->done; });
  }

  // There is no process on this computer to kill or reap.
  void ended() override {}

 private:
  std::shared_ptr<HostFileService> files_;
  std::string host_, sid_;
};

class HostReader : public LspReader {
 public:
  HostReader(std::shared_ptr<HostFileService> files, std::string host, std::string sid)
      : files_(std::move(files)), host_(std::move(host)), sid_(std::move(sid)) {}
  void start(const ServerPtr& server) override {
    (void)start_named_thread("", [server, files = files_, host = host_, sid = sid_] {
      // Counts failed calls in a row: the first three each pause a second and try again, the
      // fourth ends the loop.
      int failures = 0;
      while (server->alive.load()) {
        auto reply = hostfs_call(*files, host, Json{{"op", "lsp_recv"}, {"sid", sid}, {"wait", 20}}, {}, false);
        if (!reply) {
          if (++failures > 3) break;
          std::this_thread::sleep_for(std::chrono::seconds(1));
          continue;
        }
        // Messages are handed on before the exit flag is read, so those that arrive with the
        // server's last reply are still delivered.
        if (auto batch = host_batch(reply->body))
          for (const auto& msg : *batch) handle_lsp_message(*server, msg);
        auto exited = reply->head.find("exited");
        if (exited != reply->head.end() && exited->is_boolean() && exited->get<bool>()) break;
        failures = 0;
      }
      lsp_server_ended(server);
    });
  }

 private:
  std::shared_ptr<HostFileService> files_;
  std::string host_, sid_;
};

}  // namespace

std::optional<std::vector<Json>> host_batch(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_array()) return std::nullopt;
  return std::vector<Json>(v->begin(), v->end());
}

std::expected<StartedLink, StartFailure> start_local_server(const std::string& root, const ServerSpec& spec) {
  // The login shell's PATH is used for the lookup and also given to the child. Without it the
  // lookup falls back to this process's own PATH, and no PATH is set on the command.
  auto search = cached_search_path();
  std::optional<std::string> path = search;
  if (!path)
    if (const char* own = std::getenv("PATH")) path = own;
  auto program = find_program_on_path(spec.program, path);
  if (!program) return std::unexpected(StartFailure{K::NotThere, {}});
  auto cmd = process::Command::argv(*program, spec.args).in(root);
  if (search) cmd.env("PATH", *search);
  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return std::unexpected(StartFailure{K::NotThere, {}});
  UniqueFd in = std::move(child->stdin_pipe());
  UniqueFd out = std::move(child->stdout_pipe());
  if (in.get() < 0 || out.get() < 0) {
    child->kill_group(SIGKILL);
    child->wait();
    return std::unexpected(StartFailure{K::NotThere, {}});
  }
  StartedLink started;
  started.link = std::make_unique<LocalLink>(std::move(in), std::move(*child));
  started.reader = std::make_unique<LocalReader>(std::move(out));
  return started;
}

std::expected<StartedLink, StartFailure> start_host_server(const std::shared_ptr<HostFileService>& host_files,
                                                           const std::string& host, const std::string& root,
                                                           const ServerSpec& spec) {
  auto reply = hostfs_call(*host_files, host, Json{{"op", "lsp_start"}, {"root", root}, {"server", spec.id}}, {},
                           false);
  if (!reply) {
    // Only this code reads as "no such server"; every other failed call becomes a refusal that
    // carries the error's sentence.
    if (reply.error().code == ErrorCode::missing) return std::unexpected(StartFailure{K::NotThere, {}});
    return std::unexpected(StartFailure{K::Refused, reply.error().sentence});
  }
  auto sid = reply->head.find("sid");
  if (sid == reply->head.end() || !sid->is_string()) return std::unexpected(StartFailure{K::NotThere, {}});
  StartedLink started;
  started.link = std::make_unique<HostLink>(host_files, host, sid->get<std::string>());
  started.reader = std::make_unique<HostReader>(host_files, host, sid->get<std::string>());
  return started;
}

}  // namespace ondrel::lsp

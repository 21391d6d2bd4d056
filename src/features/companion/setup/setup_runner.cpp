#include "features/companion/setup/setup_runner.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "features/companion/client/service.hpp"
#include "features/companion/client/socket_http.hpp"
#include "base/channel.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct JobEntry {
  std::mutex mu;
  pid_t pgid = -1;
  bool running = true;
  bool firm = false;
  bool cancelled = false;
};

std::mutex g_jobs_mu;
std::map<std::string, std::shared_ptr<JobEntry>> g_jobs;

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An absolute path naming `file` directly inside `folder`.
bool inside_job_folder(const std::string& text, const fs::path& folder, const char* file) {
  if (text.empty() || text[0] != '/') return false;
  fs::path p(text);
  if (p.filename() != file) return false;
  std::error_code ec;
  auto parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return false;
  auto base = fs::weakly_canonical(folder, ec);
  return !ec && parent == base;
}

}  // namespace

std::string setup_time_limit_text(std::chrono::seconds limit) {
  long n = static_cast<long>(limit.count());
  std::string unit = "second";
  if (n >= 60) {
    n /= 60;
    unit = "minute";
  }
  return "This took longer than " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " and was stopped.";
}

std::optional<std::pair<std::string, std::string>> parse_marker(std::string_view line) {
  if (!line.starts_with("@@")) return std::nullopt;
  std::string_view rest = line.substr(2);
  size_t sp = rest.find(' ');
  std::string_view tag = rest.substr(0, sp);
  if (tag.empty()) return std::nullopt;
  for (char c : tag)
    if (!tag_char(c)) return std::nullopt;
  std::string text = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1));
  return std::pair(std::string(tag), std::move(text));
}

void emit_remote_setup(AppHandle& app, const std::string& job, const std::string& kind, const std::string& text,
                       uint64_t done, uint64_t total) {
  app.emit("remote-setup", Json{{"job", job}, {"kind", kind}, {"text", text}, {"done", done}, {"total", total}});
}

bool setup_cancel(const std::string& job) {
  std::shared_ptr<JobEntry> entry;
  {
    std::lock_guard lk(g_jobs_mu);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end()) return false;
    entry = it->second;
  }
  std::lock_guard lk(entry->mu);
  if (!entry->running || entry->firm) return true;
  entry->cancelled = true;
  if (entry->pgid > 0) ::kill(-entry->pgid, SIGTERM);
  return true;
}

std::expected<SetupRunOutput, std::string> setup_run_with_progress(AppHandle& app, const std::string& job,
                                                                   process::Command cmd, const std::string& script,
                                                                   std::chrono::seconds limit) {
  std::string tmpl = (fs::temp_directory_path() / "ondrel-setup-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected("bash: the job folder could not be made");
  const fs::path folder = tmpl;
  struct FolderGuard {
    fs::path p;
    ~FolderGuard() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } guard{folder};
  cmd.env("ONDREL_SETUP_DIR", folder.string());

  auto entry = std::make_shared<JobEntry>();
  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return std::unexpected("bash: " + child.error());
  {
    std::lock_guard lk(entry->mu);
    entry->pgid = child->pid();
  }
  {
    std::lock_guard lk(g_jobs_mu);
    g_jobs[job] = entry;
  }
  struct Unregister {
    std::string job;
    std::shared_ptr<JobEntry> entry;
    ~Unregister() {
      {
        std::lock_guard lk(entry->mu);
        entry->running = false;
      }
      std::lock_guard lk(g_jobs_mu);
      if (auto it = g_jobs.find(job); it != g_jobs.end() && it->second == entry) g_jobs.erase(it);
    }
  } unregister{job, entry};

  std::thread feeder(process::feed_stdin, std::move(child->stdin_pipe()), script);
  auto channel = make_channel<std::string>();
  auto rx = std::make_unique<Receiver<std::string>>(std::move(channel.second));
  std::thread reader(process::stream_pipe_lines, std::move(child->stdout_pipe()), std::move(channel.first));
  using Status = Receiver<std::string>::Status;
  bool closed = false;
  std::vector<std::thread> upchecks;

  SetupRunOutput out;
  auto keep_line = [&](std::string line) {
    out.lines.push_back(std::move(line));
    if (out.lines.size() > kSetupLinesKept) out.lines.erase(out.lines.begin(), out.lines.begin() + 100);
  };
  const auto start = Clock::now();
  std::optional<Clock::time_point> last_progress;
  std::optional<Clock::time_point> ended_at;
  bool timed_out = false;

  for (;;) {
    auto item = rx->recv_for(std::chrono::milliseconds(100));
    if (item.status == Status::Closed) {
      closed = true;
      break;
    }
    if (item.status == Status::Timeout) {
      if (Clock::now() - start > limit) {
        timed_out = true;
        child->kill_group(SIGKILL);
        break;
      }
      if (!ended_at) {
        if (auto st = child->try_wait(); st && *st) ended_at = Clock::now();
      } else if (Clock::now() - *ended_at > std::chrono::seconds(2)) {
        break;  // something the script started still holds the pipe
      }
      continue;
    }
    std::string line = process::utf8_lossy(*item.value);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("@@")) {
      emit_remote_setup(app, job, "line", line, 0, 0);
      keep_line(std::move(line));
      continue;
    }
    auto marker = parse_marker(line);
    if (!marker) continue;
    auto& [tag, value] = *marker;
    if (tag == "pid") continue;  // the group spawned here is what a cancel ends
    if (tag == "step") {
      emit_remote_setup(app, job, "step", value, 0, 0);
      keep_line(value);
    } else if (tag == "progress") {
      auto sp = value.find(' ');
      auto done = parse_unsigned_decimal(value.substr(0, sp));
      auto total = sp == std::string::npos ? std::optional<uint64_t>() : parse_unsigned_decimal(value.substr(sp + 1));
      auto now = Clock::now();
      if (done && total && (!last_progress || now - *last_progress >= std::chrono::milliseconds(120))) {
        last_progress = now;
        emit_remote_setup(app, job, "progress", "", *done, *total);
      }
    } else if (tag == "firm") {
      bool by_file = inside_job_folder(value, folder, "firm.ok");
      if (value != "yes" && !by_file) continue;
      bool made_firm = false;
      {
        std::lock_guard lk(entry->mu);
        if (entry->running && !entry->firm && !entry->cancelled) {
          if (by_file) {
            std::ofstream f(value, std::ios::trunc);
            f << "go\n";
            if (!f.flush()) continue;
          }
          entry->firm = made_firm = true;
        }
      }
      if (made_firm) emit_remote_setup(app, job, "firm", "", 0, 0);
    } else if (tag == "upcheck") {
      if (inside_job_folder(value, folder, "up.ok"))
        upchecks.emplace_back([path = fs::path(value)] { write_up_check(path); });
    } else {
      out.marks[tag] = value;
    }
  }

  if (timed_out) child->kill_group(SIGKILL);
  auto status = child->wait_for(std::chrono::seconds(5));
  if (!status) {
    child->kill_group(SIGKILL);
    status = child->wait();
  }
  rx.reset();  // a reader still held by a leftover descendant ends on its next line
  feeder.join();
  if (closed) reader.join();
  else reader.detach();
  for (auto& t : upchecks) t.join();

  bool cancelled;
  {
    std::lock_guard lk(entry->mu);
    cancelled = entry->cancelled;
  }
  if (timed_out) return std::unexpected(setup_time_limit_text(limit));
  if (cancelled) return std::unexpected("Cancelled. Nothing half-done was left in place.");
  out.success = status->success();
  return out;
}

}  // namespace ondrel

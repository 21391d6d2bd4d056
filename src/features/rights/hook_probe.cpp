#include "features/rights/hook_probe.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/attach/companion_locate.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

namespace {

// What tells one tool file from another at the same path: the file itself
// (device and inode) and its size and times, so that a file replaced by
// another with the same modification time, or rewritten in place, counts
// as changed.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ProbeEntry {
  fs::path tool;
  std::optional<FileIdentity> identity;
  bool result = false;
};

std::mutex g_mu;
std::condition_variable g_probed;
std::optional<ProbeEntry> g_entry;
bool g_probing = false;  // a probe is running; callers wait for its result

std::optional<FileIdentity> identity_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool run_probe(const fs::path& tool) {
  auto cmd = process::Command::argv(tool.string(), {"hook", "rights"});
  cmd.env("ONDREL_RIGHTS_FILE", std::string(kProbeRightsFile));
  process::RunOptions opts;
  opts.input = std::string(kProbeEvent);
  opts.capture_stderr = false;
  opts.output_cap = 1u << 20;
  opts.time_limit = std::chrono::seconds(5);
  // A tool file that is being replaced cannot be started for a moment.
  for (int attempt = 1;; ++attempt) {
    auto ran = process::run(cmd, opts);
    if (ran) {
      if (ran->timed_out) return false;
      // Output past the cap is dropped; a deny line read whole before the
      // cut still counts, the line the cut ends does not.
      std::string_view out = ran->out;
      if (ran->out_truncated) {
        const size_t last = out.rfind('\n');
        out = out.substr(0, last == std::string_view::npos ? 0 : last);
      }
      return hook_answer_denies(out);
    }
    if (attempt >= 6 || ran.error().code != ErrorCode::busy) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool hook_answer_denies(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = text::trim(output.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    Json v = Json::parse(line, nullptr, false);
    if (v.is_discarded()) continue;
    const Json::json_pointer at("/hookSpecificOutput/permissionDecision");
    if (v.contains(at) && v.at(at).is_string() && v.at(at).get_ref<const std::string&>() == "deny") return true;
  }
  return false;
}

bool rights_hook_probe(const fs::path& tool) {
  const auto identity = identity_of(tool);
  std::unique_lock lock(g_mu);
  // One probe at a time: a caller that comes while one runs takes its
  // result when it was for the same file.
  for (;;) {
    if (g_entry && g_entry->tool == tool && g_entry->identity == identity) return g_entry->result;
    if (!g_probing) break;
    g_probed.wait(lock);
  }
  g_probing = true;
  lock.unlock();
  const bool result = run_probe(tool);
  lock.lock();
  g_entry = ProbeEntry{tool, identity, result};
  g_probing = false;
  g_probed.notify_all();
  return result;
}

void forget_rights_probe() {
  std::lock_guard lock(g_mu);
  g_entry.reset();
}

RightsStatus rights_status_here() {
  auto tool = find_ondrel_cli();
  if (!tool) return {true, false, "Ondrel wasn't found on this computer."};
  const bool ok = rights_hook_probe(*tool);
  return {true, ok, ok ? "" : "This computer's Ondrel has no `ondrel hook rights`."};
}

Json rights_status_local() { return write_record(rights_status_here()); }

}  // namespace ondrel::rights

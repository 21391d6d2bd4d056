#include "features/rights/hook_probe.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/attach/companion_locate.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

namespace {

struct ProbeEntry {
  fs::path tool;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  bool result = false;
};

std::mutex g_mu;
std::optional<ProbeEntry> g_entry;

std::optional<std::pair<int64_t, int64_t>> modification_time(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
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
  const auto mtime = modification_time(tool);
  {
    std::lock_guard lock(g_mu);
    if (g_entry && g_entry->tool == tool && g_entry->mtime == mtime) return g_entry->result;
  }
  const bool result = run_probe(tool);
  std::lock_guard lock(g_mu);
  g_entry = ProbeEntry{tool, mtime, result};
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

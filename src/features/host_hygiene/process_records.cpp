/*
 * Remembers this run's session processes by pid and start time, and writes them to a file from
 * which the next run finds what was left behind. A pid can be given to a new process, so a
 * recorded one is signalled only when its start time still matches. Within a run,
 * hang_up_earlier_run has to come before record_live_processes, which replaces the file it reads.
 * The keeper sockets are used in two ways: keepers that answer shield their processes from the
 * hang-up, and keepers whose key fits no known session are ended.
 */
#include "features/host_hygiene/process_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_store.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "features/terminals/keeper/keeper_client.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/keeper/protocol.hpp"

namespace ondrel::host_hygiene {

namespace fs = std::filesystem;

namespace {

std::mutex g_table_mu;
std::map<uint32_t, std::string> g_table;  // pid -> start time text

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The session processes of the run that wrote it, kept private. A damaged
// file reads as none and stays in place until the next write replaces it.
constexpr JsonStoreRules kPidStore{.max_bytes = 1u << 20, .keep_damaged = true};

std::optional<PidFile> parse_pid_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto run = doc->find("run");
  auto pids = doc->find("pids");
  if (run == doc->end() || !run->is_string() || pids == doc->end() || !pids->is_array()) return std::nullopt;
  PidFile file;
  file.run = run->get<std::string>();
  for (const auto& rec : *pids) {
    // One malformed record makes the whole file read as none, so no process is signalled on the
    // strength of a partly readable file.
    if (!rec.is_object()) return std::nullopt;
    auto pid = rec.contains("pid") ? json::read_integer<uint32_t>(rec["pid"]) : std::unexpected(std::string("pid"));
    if (!pid || !rec.contains("start") || !rec["start"].is_string() || !rec.contains("session") ||
        !rec["session"].is_string())
      return std::nullopt;
    file.pids.push_back({*pid, rec["start"].get<std::string>(), rec["session"].get<std::string>()});
  }
  return file;
}

std::string pid_file_text(const PidFile& file) {
  Json pids = Json::array();
  for (const auto& r : file.pids) pids.push_back(Json{{"pid", r.pid}, {"start", r.start}, {"session", r.session}});
  return json::dump(Json{{"run", file.run}, {"pids", std::move(pids)}});
}

// The time is joined to the pid because a later run may get the same pid: pid 4120 started at
// 1700000000000 gives "4120-1700000000000".
const std::string& run_id() {
  static const std::string id = [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(::getpid()) + "-" + std::to_string(ms);
  }();
  return id;
}

void signal_process_group(std::string_view signal, uint32_t pid) {
  // To kill, "-1" means every process it may signal and "-0" the caller's own group, so neither
  // pid may get through.
  if (pid <= 1 || signal.empty()) return;
  // The name becomes part of an option: "HUP" and 4120 give `kill -HUP -- -4120`, where the `--`
  // keeps the negative group number from being read as another option.
  for (char c : signal)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return;
  process::RunOptions opts;
  opts.capture_stdout = false;
  opts.capture_stderr = false;
  opts.time_limit = std::chrono::seconds(10);
  (void)process::run(process::Command::argv("/bin/kill", {"-" + std::string(signal), "--", "-" + std::to_string(pid)}),
                     opts);
}

bool is_keeper_socket_name(std::string_view name) {
  // Sixteen digits and the five characters of ".sock" make 21.
  if (name.size() != 21 || !name.ends_with(".sock")) return false;
  for (size_t i = 0; i < 16; ++i)
    if (!is_hex(name[i])) return false;
  return true;
}

std::vector<std::string> keeper_socket_keys(const fs::path& kept_dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  // The error-code forms keep a missing or unreadable folder from throwing; the keys found up to
  // then are returned.
  fs::directory_iterator it(kept_dir, ec);
  if (ec) return keys;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_keeper_socket_name(name)) keys.push_back(name.substr(0, 16));
  }
  return keys;
}

namespace {

// The keeper's and its session child's pids of every keeper that answers.
std::set<uint32_t> keeper_spare_set(const fs::path& kept_dir) {
  std::set<uint32_t> spare;
  for (const auto& key : keeper_socket_keys(kept_dir)) {
    auto outcome = keeper::connect_keeper(kept_dir, key, std::nullopt, keeper::kVersion, false, false);
    auto keep = [&](int64_t keeper, int64_t child) {
      // Pids of 0 or 1 and values too large for 32 bits are dropped, which is why a child of 0 can
      // be passed for a keeper that tells only its own pid.
      for (int64_t pid : {keeper, child})
        if (pid > 1 && pid <= UINT32_MAX) spare.insert(static_cast<uint32_t>(pid));
    };
    if (auto* v = std::get_if<keeper::Verified>(&outcome)) keep(v->hello.keeper, v->hello.child);
    // A keeper of another protocol version answers with its own pid only.
    if (auto* o = std::get_if<keeper::OtherVersion>(&outcome)) keep(o->pid, 0);
    // A keeper of the build before, not yet handed over: closing its socket
    // without a word would end its session, so it is told to run on.
    if (auto* b = std::get_if<keeper::OtherBuild>(&outcome)) {
      (void)keeper::send_keep_running(std::move(b->socket));
      keep(b->meta.keeper, b->meta.child);
    }
  }
  return spare;
}

}  // namespace

size_t hang_up_earlier_run(const fs::path& data_dir, const fs::path& kept_dir, const LiveProcesses& live) {
  PidFile file;
  auto stored = load_json_store(data_dir / kPidFileName, kPidStore,
                                [](const StoredJson& s) -> std::expected<PidFile, std::string> {
                                  if (auto parsed = parse_pid_file(s.text)) return std::move(*parsed);
                                  return std::unexpected(std::string("not a process record file"));
                                });
  if (stored) file = std::move(*stored);
  // A file bearing this run's id names current processes, not leftovers. A file that could not be
  // loaded leaves `file` empty and ends at the next test.
  if (file.run == run_id()) return 0;
  if (file.pids.empty()) return 0;
  // Asked for only when there are records to judge, since it connects to every keeper socket in
  // the folder.
  std::set<uint32_t> spare = keeper_spare_set(kept_dir);
  // This run's own session processes are never hung up, even when a pid of
  // the earlier run came back to one of them.
  for (const auto& [id, pid] : live) spare.insert(pid);
  size_t hung = 0;
  for (const auto& rec : file.pids) {
    if (rec.pid <= 1 || spare.contains(rec.pid)) continue;
    auto start = process_start_time(static_cast<pid_t>(rec.pid));
    // No start time means the process is gone; a different one means the pid now belongs to
    // something else.
    if (!start || *start != rec.start) continue;
    signal_process_group("HUP", rec.pid);
    // Counts signals sent, not processes seen to exit.
    ++hung;
  }
  if (hung > 0) log_line("hygiene", "hung up %zu session process(es) an earlier run left", hung);
  return hung;
}

void record_live_processes(const fs::path& data_dir, const LiveProcesses& live, bool hung_any) {
  std::lock_guard lk(g_table_mu);
  std::set<uint32_t> live_pids;
  for (const auto& [id, pid] : live) live_pids.insert(pid);
  bool changed = false;
  // Pids no longer live are forgotten, so that if one comes back for a new session its start time
  // is read afresh.
  for (auto it = g_table.begin(); it != g_table.end();) {
    if (!live_pids.contains(it->first)) {
      it = g_table.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const auto& [id, pid] : live) {
    // The start time is read once per pid and then kept. When it cannot be read, the pid stays out
    // of the table and the next pass tries again.
    if (g_table.contains(pid)) continue;
    if (auto start = process_start_time(static_cast<pid_t>(pid))) {
      g_table[pid] = *start;
      changed = true;
    }
  }
  const fs::path path = data_dir / kPidFileName;
  std::error_code ec;
  // After a hang-up the file is rewritten even if the table did not change, because it still names
  // the earlier run. The link status is used so that a symbolic link counts as present whatever it
  // points to.
  if (!changed && !hung_any && fs::exists(fs::symlink_status(path, ec))) return;
  PidFile file{run_id(), {}};
  for (const auto& [id, pid] : live) {
    // Records follow the order of `live`; with 70 processes, those after the first 64 written are
    // left out.
    if (file.pids.size() >= kMaxPidRecords) break;
    auto it = g_table.find(pid);
    if (it != g_table.end()) file.pids.push_back({pid, it->second, id});
  }
  // A failed write is tried again by a later pass that has a reason to.
  (void)write_json_store(path, pid_file_text(file), kPidStore);
}

size_t end_unknown_kept_sessions(const fs::path& kept_dir, const std::vector<std::string>& known) {
  std::set<std::string> known_keys;
  // A socket's name holds only the key, so the known ids are turned into keys and compared in that
  // form.
  for (const auto& id : known) known_keys.insert(keeper_key(id));
  size_t ended = 0;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& key : keeper_socket_keys(kept_dir)) {
    if (known_keys.contains(key)) continue;
    std::error_code ec;
    auto made = fs::last_write_time(keeper_socket_path(kept_dir, key), ec);
    // A socket whose time cannot be read is left alone, and so is one dated in the future, as its
    // negative age is below the grace time.
    if (ec || now - made < kKeeperStartGrace) continue;
    auto outcome = keeper::connect_keeper(kept_dir, key, std::nullopt, keeper::kVersion, true, false);
    // Only a confirmed end is counted; a keeper that did not confirm is tried again in a later
    // pass if its socket is still there.
    if (keeper::end_foreign_build_keeper(kept_dir, key, std::move(outcome))) ++ended;
  }
  if (ended > 0) log_line("hygiene", "ended %zu kept session(s) the app no longer knows", ended);
  return ended;
}

void reset_process_table() {
  std::lock_guard lk(g_table_mu);
  g_table.clear();
}

}  // namespace ondrel::host_hygiene

#include "features/remote/host_run.hpp"

#include <mutex>

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunsFile = "cloud-host-runs.json";

template <class T>
std::expected<T, std::string> member(const Json& v, const char* key, std::optional<T> missing = std::nullopt) {
  auto it = v.find(key);
  if (it == v.end()) {
    if (missing) return *missing;
    return std::unexpected("missing field `" + std::string(key) + "`");
  }
  return json::read_as<T>(*it);
}

// A file that does not read stays where it is until the next save replaces
// it with the table in memory. The file is 0600 whatever the umask.
constexpr JsonStoreRules kRunsStore{
    .max_bytes = 64u << 20, .mode_exact = true, .mode_failure_ignored = true, .keep_damaged = true};

// The table is made once per process, from the file in the remote-hosts
// module's data folder as it stands at the first use; the file is not read
// again. Every first use waits on the load's own lock; the table's lock
// guards only the table.
std::mutex g_load_mu;
std::mutex g_table_mu;
std::optional<HostRunTable> g_table;

HostRunTable load_host_runs() {
  // Copied under the module's lock, which is not held while reading.
  const fs::path data_dir = remote_data_dir();
  HostRunTable table = read_host_runs_file(data_dir);
  std::erase_if(table, [](const auto& entry) { return !is_valid_host_run(entry.second); });
  return table;
}

HostRunTable& loaded_table() {
  std::lock_guard lk(g_load_mu);
  if (!g_table) g_table = load_host_runs();
  return *g_table;
}

}  // namespace

Json host_run_to_json(const HostRun& run) {
  Json j = Json::object();
  j["alias"] = run.alias;
  j["tmux_id"] = run.tmux_id;
  j["created"] = run.created;
  j["pane"] = run.pane;
  j["tmux_bin"] = run.tmux_bin;
  j["tmux_sock"] = run.tmux_sock;
  return j;
}

std::expected<HostRun, std::string> host_run_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct HostRun"));
  HostRun run;
  auto alias = TRY(member<std::string>(v, "alias"));
  auto id = TRY(member<std::string>(v, "tmux_id"));
  auto created = TRY(member<uint64_t>(v, "created"));
  auto pane = TRY(member<uint32_t>(v, "pane"));
  auto bin = TRY(member<std::string>(v, "tmux_bin", std::string()));
  auto sock = TRY(member<std::string>(v, "tmux_sock", std::string()));
  return HostRun{alias, id, created, pane, bin, sock};
}

bool is_valid_host_run(const HostRun& run) {
  if (!is_valid_host_name(run.alias)) return false;
  if (run.tmux_id.size() < 2 || run.tmux_id.front() != '$') return false;
  for (size_t i = 1; i < run.tmux_id.size(); ++i)
    if (run.tmux_id[i] < '0' || run.tmux_id[i] > '9') return false;
  return run.pane > 1;
}

std::string host_runs_text(const HostRunTable& table) {
  Json j = Json::object();
  for (const auto& [id, run] : table) j[id] = host_run_to_json(run);
  return json::dump(j);
}

std::expected<HostRunTable, std::string> parse_host_runs(std::string_view text) {
  auto parsed = TRY(json::parse(text));
  if (!parsed.is_object()) return std::unexpected(json::invalid_type(parsed, "a map"));
  HostRunTable table;
  for (const auto& [id, value] : parsed.items()) {
    auto run = TRY(host_run_from_json(value));
    table[id] = std::move(run);
  }
  return table;
}

HostRunTable read_host_runs_file(const fs::path& data_dir) {
  // Without a data folder nothing is read (a relative name would read the
  // working folder's file).
  if (data_dir.empty()) return {};
  return load_json_store(data_dir / kRunsFile, kRunsStore, [](const StoredJson& s) { return parse_host_runs(s.text); })
      .value_or(HostRunTable{});
}

void save_host_runs(const fs::path& data_dir, const HostRunTable& table) {
  if (data_dir.empty()) return;
  (void)write_json_store(data_dir / kRunsFile, host_runs_text(table), kRunsStore);
}

void remember_host_run(const fs::path& data_dir, const std::string& session_id, const HostRun& run) {
  auto& table = loaded_table();
  std::lock_guard lk(g_table_mu);
  table[session_id] = run;
  save_host_runs(data_dir, table);
}

void forget_host_run(const fs::path& data_dir, const std::string& session_id) {
  auto& table = loaded_table();
  std::lock_guard lk(g_table_mu);
  // Nothing to forget leaves the file as it is.
  if (table.erase(session_id) == 0) return;
  save_host_runs(data_dir, table);
}

std::optional<HostRun> host_run_for(const fs::path& /*data_dir*/, const std::string& session_id) {
  auto& table = loaded_table();
  std::lock_guard lk(g_table_mu);
  auto it = table.find(session_id);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void reset_host_run_table() {
  std::scoped_lock lk(g_load_mu, g_table_mu);
  g_table.reset();
}

}  // namespace ondrel

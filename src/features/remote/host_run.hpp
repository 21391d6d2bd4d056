// One agent session running in a host's private tmux server, and the table
// of them (cloud-host-runs.json in the data folder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

struct HostRun {
  std::string alias;
  std::string tmux_id;    // "#{session_id}", such as "$3"
  uint64_t created = 0;   // "#{session_created}", seconds since 1970
  uint32_t pane = 0;      // "#{pane_pid}"
  std::string tmux_bin;   // absolute path of the tmux serving it
  std::string tmux_sock;  // "#{socket_path}"

  bool operator==(const HostRun&) const = default;
};

using HostRunTable = std::map<std::string, HostRun>;

Json host_run_to_json(const HostRun& run);
std::expected<HostRun, std::string> host_run_from_json(const Json& v);

// A valid alias, a tmux id of "$" and digits, and a pane above 1.
bool is_valid_host_run(const HostRun& run);

// The table as the file holds it: compact, keys in table order.
std::string host_runs_text(const HostRunTable& table);
// The whole file; one record that breaks a rule fails it all.
std::expected<HostRunTable, std::string> parse_host_runs(std::string_view text);

// Reads cloud-host-runs.json of `data_dir`: empty when missing or unreadable.
// A file that does not read reads empty and is left as it is; the next
// write replaces it.
HostRunTable read_host_runs_file(const std::filesystem::path& data_dir);
// Writes the whole table (mode 600) into the data folder; a failed write
// leaves the old file.
void save_host_runs(const std::filesystem::path& data_dir, const HostRunTable& table);

// The process-wide table of sessions started on hosts, loaded once per
// process at its first use from the file in the remote-hosts module's data
// folder (entries failing is_valid_host_run dropped); `data_dir` is where a
// change is saved.
void remember_host_run(const std::filesystem::path& data_dir, const std::string& session_id, const HostRun& run);
void forget_host_run(const std::filesystem::path& data_dir, const std::string& session_id);
std::optional<HostRun> host_run_for(const std::filesystem::path& data_dir, const std::string& session_id);
// For tests: forget the loaded table so the next use loads it again.
void reset_host_run_table();

}  // namespace ondrel

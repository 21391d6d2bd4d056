// The companion daemon that the application started itself: recorded in
// "ondrel-own-daemon.json" in the application's data folder, recognised by
// its pid, start time, command line, socket and data folder, and stopped at
// exit (or by the "stop-own-daemon" mode). No other daemon is ever stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

inline constexpr const char* kOwnDaemonSchema = "ondrel-code.own-daemon/1";
inline constexpr const char* kOwnDaemonFile = "ondrel-own-daemon.json";

struct OwnDaemonRecord {
  std::string schema;
  uint32_t pid = 0;
  std::string socket;
  std::string data_dir;
  std::string start;
  std::string command;
  Json to_json() const;
};

struct ProcessIdentity {
  std::string start;
  std::string command;
  bool operator==(const ProcessIdentity&) const = default;
};

struct DaemonSnapshot {
  std::filesystem::path dir;
  uint32_t pid = 0;
  ProcessIdentity identity;
};

// ---- what the service connection uses

// The pid in "daemon started (PID <n>)", or none (0 and 1 are none).
std::optional<uint32_t> parse_daemon_started_pid(std::string_view text);
std::optional<DaemonSnapshot> daemon_snapshot(const std::filesystem::path& folder);
// Records the daemon that the application's own start command brought up
// at `record_path` (mode 600), when every check says it is new and ours.
void record_own_daemon_at(const std::filesystem::path& record_path, bool started_ok,
                          std::optional<uint32_t> announced_pid, const std::vector<DaemonSnapshot>& before,
                          const std::string& socket, const std::vector<std::filesystem::path>& socket_folders);

// Stops the recorded daemon while it still matches the record in every
// respect, then removes the record; up to about 3 seconds and the time ps
// and kill take (neither is cut short). A record that does not parse is
// removed; one that is not a private file of this account, or is over
// 16384 bytes, is left alone.
void stop_own_daemon(const std::filesystem::path& record_path);

// ---- helpers, each with one job

// `/bin/ps -o lstart= -p <pid>`, trimmed; none when ps fails or says nothing.
std::optional<std::string> process_start_time(pid_t pid);
std::optional<ProcessIdentity> process_identity(pid_t pid);
// `/bin/kill -TERM|-KILL <pid>`; false for a pid below 1 or when kill fails.
bool kill_process(pid_t pid, bool hard);
std::optional<uint32_t> read_daemon_pid(const std::filesystem::path& folder);
bool is_companion_program(std::string_view path);
bool is_daemon_command_line(std::string_view line);
bool is_daemon_socket_of(const std::filesystem::path& socket, const std::filesystem::path& folder);
bool is_own_socket(const std::filesystem::path& path);
std::optional<std::filesystem::path> confined_data_dir(const std::filesystem::path& folder,
                                                       const std::vector<std::filesystem::path>& allowed);
bool own_daemon_matches(const OwnDaemonRecord& record, const std::vector<std::filesystem::path>& allowed,
                        const std::optional<ProcessIdentity>& identity);
bool wait_process_gone(pid_t pid, const std::string& start, std::chrono::steady_clock::time_point deadline);
void remove_file_quietly(const std::filesystem::path& path);

// The record's JSON text read back: all six keys, each once and of its type.
std::expected<OwnDaemonRecord, std::string> parse_own_daemon_record(std::string_view text);

}  // namespace ondrel

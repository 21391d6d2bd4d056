// The session processes of this run, recorded in hygiene-pids.json so the
// next run can hang up those that are still running unchanged, and the
// ending of kept sessions (keepers in the "kept" folder) that no session of
// the application belongs to. Also sending a signal to a process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::host_hygiene {

inline constexpr size_t kMaxPidRecords = 64;
inline constexpr const char* kPidFileName = "hygiene-pids.json";

// (session id, process id) pairs of the session table, in table order.
using LiveProcesses = std::vector<std::pair<std::string, uint32_t>>;

struct PidRec {
  uint32_t pid = 0;
  std::string start;
  std::string session;
};
struct PidFile {
  std::string run;
  std::vector<PidRec> pids;
};

// The file's records; none when it is not JSON or lacks `run` or `pids`.
std::optional<PidFile> parse_pid_file(std::string_view text);
std::string pid_file_text(const PidFile& file);

// "<pid>-<ms since 1970>", made at the first call and fixed for the process.
const std::string& run_id();

// Sends the signal to the process group `pid` leads through /bin/kill.
// Nothing for pid 0 or 1, or a name that is empty or not letters and digits.
void signal_process_group(std::string_view signal, uint32_t pid);

// A keeper socket's name: 16 hexadecimal digits (either case) and ".sock".
bool is_keeper_socket_name(std::string_view name);
// The keys of the keeper sockets in the folder, in listing order.
std::vector<std::string> keeper_socket_keys(const std::filesystem::path& kept_dir);

// Hangs up (HUP to the group) every process the file of an earlier run
// names whose start time still reads as recorded. Spared: the keepers that
// answer in `kept_dir` and their sessions' processes, and `live` (this
// run's own). Gives the number hung up.
size_t hang_up_earlier_run(const std::filesystem::path& data_dir, const std::filesystem::path& kept_dir,
                           const LiveProcesses& live);

// Records the live processes with their start times and writes the file
// when the table changed, something was hung up, or the file is missing.
void record_live_processes(const std::filesystem::path& data_dir, const LiveProcesses& live, bool hung_any);

// A keeper socket younger than this may belong to a session still starting,
// whose id the interface does not know yet: it is left alone.
inline constexpr std::chrono::minutes kKeeperStartGrace{3};

// Ends the keepers whose key belongs to none of `known` sessions; gives how
// many confirmed their end.
size_t end_unknown_kept_sessions(const std::filesystem::path& kept_dir, const std::vector<std::string>& known);

// Forgets the recorded table (tests).
void reset_process_table();

}  // namespace ondrel::host_hygiene

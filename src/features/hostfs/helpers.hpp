// File, git and companion-tool helpers for a place: a folder or file on this
// computer (no host) or on a host, where one request goes to the host file
// service. Both roads give the same result types, so a feature's code does
// not care where the project lies. Host errors are those of the client: an
// unreachable host gives a failure with the code not_connected (its sentence
// begins with "offline:"), a file that is not there "missing" (code missing),
// a path that holds no file "not a file" (code not_a_file).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/host_session.hpp"
#include "features/hostfs/shared_bytes.hpp"

namespace ondrel {

class HostFileService;

using HostArg = std::optional<std::string>;

struct StatRecord {
  std::string real;  // links resolved; empty when unknown
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  uint32_t mode = 0;  // permission bits
  bool exists = false;
  bool dir = false;
  bool file = false;     // a regular file
  bool outside = false;  // the service refused it: it resolves outside its folders
  bool operator==(const StatRecord&) const = default;
};

struct DirEntry {
  std::string name;     // as text (invalid UTF-8 shown as U+FFFD)
  std::string fs_name;  // the name's bytes as the file system holds them (this computer; else empty)
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // of the entry itself, not a link's target
  bool dir = false;
  bool file = false;
  bool link = false;
};

struct CommandResult {
  std::string out;  // standard output bytes
  std::string err;  // standard error as text, trimmed
  int32_t code = -1;
  bool cut = false;  // standard output stopped at the cap (the service's or this computer's)
};

struct HostFileRead {
  bool too_large = false;
  StatRecord stat;
  SharedBytes bytes;  // shared with the read cache; null when too large
};

// The host-file read cache holds at most this many bytes in all.
inline constexpr uint64_t kHostReadCacheMax = 201326592;
// A cap of all ones: no cap of the caller's own.
inline constexpr uint64_t kNoCap = UINT64_MAX;

// ---- this computer

// The stat record of a local path, links followed; the empty record on error.
StatRecord file_size_and_mtime(const std::string& path);
// Drops the cached copy of a host file from the read cache.
void forget_cached_file(HostFileService& files, const std::string& host, const std::string& path);

// ---- reading the service's members

StatRecord stat_record_from_json(const Json& item);
DirEntry dir_entry_from_json(const Json& item);

// ---- the helpers

std::expected<std::vector<StatRecord>, Failure> hostfs_read_items(HostFileService& files, const HostArg& host,
                                                                  const std::vector<std::string>& paths);
// The most paths a host answers in one stat request; the rest go unanswered.
inline constexpr size_t kHostStatPathsMax = 5000;

// Never fails: on an error one empty record per path.
std::vector<StatRecord> stat_paths(HostFileService& files, const HostArg& host, const std::vector<std::string>& paths);
StatRecord stat_path(HostFileService& files, const HostArg& host, const std::string& path);

// On a host the service lists at most 20,000 names of a folder; `cut`, when
// given, says whether it left some out (a service that does not say reads as
// not cut).
std::expected<std::vector<DirEntry>, Failure> hostfs_list_dir(HostFileService& files, const HostArg& host,
                                                              const std::string& folder, bool* cut = nullptr);

std::expected<HostFileRead, Failure> read_file_with_cache(HostFileService& files, const HostArg& host,
                                                          const std::string& path, uint64_t cap);
// The bytes, or "too large" (code too_large).
std::expected<SharedBytes, Failure> read_file_capped(HostFileService& files, const HostArg& host,
                                                     const std::string& path, uint64_t cap);

std::expected<void, Failure> remove_path_at(HostFileService& files, const HostArg& host, const std::string& path);

std::expected<CommandResult, Failure> host_git(HostFileService& files, const HostArg& host, const std::string& folder,
                                               const std::vector<std::string>& args,
                                               const std::optional<std::string>& index_file = std::nullopt);
// Whether a host git request may be answered from the answer cache.
bool git_may_use_cache(const std::vector<std::string>& args, bool with_index);

std::expected<CommandResult, Failure> host_ondrel_cli(HostFileService& files, const HostArg& host,
                                                      const std::string& folder, const std::vector<std::string>& args,
                                                      const std::string& input);
// Whether a companion-tool read on a host may be answered from the cache.
bool ondrel_cli_may_use_cache(const std::vector<std::string>& args, bool has_input);

struct CliTextResult {
  std::string out;
  bool ok = false;
  std::string err;
  bool cut = false;        // standard output stopped at the service's cap
  bool timed_out = false;  // the service stopped the run at its time limit
};
std::expected<CliTextResult, Failure> host_ondrel_cli_with_env(
    HostFileService& files, const HostArg& host, const std::string& folder, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env);
// The companion tool run on a host as text; reads may be answered from the
// answer cache while the host is offline.
std::expected<CliTextResult, Failure> host_ondrel_cli_text(HostFileService& files, const HostArg& host,
                                                           const std::string& folder,
                                                           const std::vector<std::string>& args);
// A run stopped at the service's time limit, or whose output was cut at its
// cap, gave no answer: its failure text ("ondrel did not answer in time",
// "Ondrel wrote more than 16 MiB"); nothing for a run that ended by itself.
std::optional<std::string> cli_run_cut_short(const CliTextResult& run);

std::expected<CommandResult, Failure> host_forge_call(HostFileService& files, const HostArg& host,
                                                      const std::string& folder, const std::vector<std::string>& argv);
// The service's answer to a forge call: a run it stopped at its time limit
// is "<program> did not answer in time"; a run ended by a signal exits -1.
std::expected<CommandResult, Failure> forge_result_from_reply(HostfsReply&& reply, const std::string& program);

// One bus list document (a JSON object) or an error text per project root.
using BusAnswer = std::expected<Json, std::string>;  // the host tool's own text
std::expected<std::vector<BusAnswer>, Failure> host_bus_lists(HostFileService& files, const HostArg& host,
                                                              const std::vector<std::string>& roots, uint32_t limit);
// The reply body of `bus_lists` read into one answer per root.
std::expected<std::vector<BusAnswer>, Failure> bus_lists_from_body(std::string_view body, size_t roots);

// The bytes the read cache holds.
uint64_t host_read_cache_size(HostFileService& files);

}  // namespace ondrel

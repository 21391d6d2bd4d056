// Sessions moved back from a host whose host side is not ended yet, kept in
// cloud-moved-back.json in the data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr size_t kPendingBacksMax = 256;
inline constexpr size_t kPendingBacksFileMax = 4u << 20;

struct PendingBack {
  std::string host;
  std::string id;
  std::optional<Json> run;  // the session's run on that host, in the HostRun JSON form
  uint64_t at = 0;
};

bool is_valid_session_key(std::string_view host, std::string_view id);
bool is_valid_host_run(const Json& run);

inline constexpr std::string_view kPendingBacksFile = "cloud-moved-back.json";

struct PendingBacksRead {
  std::vector<PendingBack> records;
};

// Never fails: a missing file, one larger than 4 MB, or one that does not
// read as a JSON list of records (a record without host or id, a wrong type
// anywhere, trailing text) gives no records and is left as it is, for the
// next save to replace. Of a list that reads, the records that break the
// rules are dropped and at most 256 are kept.
PendingBacksRead read_pending_backs(const std::filesystem::path& file);
std::vector<PendingBack> load_pending_backs(const std::filesystem::path& file);

// An empty list removes the file (already missing is fine); otherwise the
// list is written whole.
std::expected<void, Failure> save_pending_backs(const std::filesystem::path& file,
                                                const std::vector<PendingBack>& records);

// With `at`: the first record of that id and stamp. Without: the record of
// that id with the greatest stamp (the later one of equal stamps).
std::optional<size_t> find_pending_back(const std::vector<PendingBack>& records, std::string_view id,
                                        std::optional<uint64_t> at);

// Every read-change-write of the file holds this from the read to the write.
std::unique_lock<std::mutex> lock_pending_backs();

// Records that the session was moved back from `host`, with its current
// run there; answers the record's stamp.
std::expected<uint64_t, Failure> mark_pending_back(const std::filesystem::path& data_dir, const std::string& host,
                                                   const std::string& id);
// Takes the record out. Unless `forget`, a run it carries is remembered
// again when the session has none now, so the session attaches to its
// agent on the host once more.
std::expected<void, Failure> unmark_pending_back(const std::filesystem::path& data_dir, const std::string& id,
                                                 std::optional<uint64_t> at, bool forget);

bool is_valid_session_id(std::string_view id);

// The highest stamp seen in this process.
uint64_t last_back_stamp();

}  // namespace ondrel

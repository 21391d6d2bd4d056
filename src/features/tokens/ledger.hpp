// The token ledger: one record per agent session the person closed in the
// app (who it was, where it worked, how its model calls were routed, the
// tokens its transcript shows), kept in "token-ledger.json" in the data
// folder, oldest close first, at most 1000 records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/failure.hpp"
#include "records/record.hpp"
#include "records/session_requests.hpp"

namespace ondrel {

class HostFileService;

struct Tokens {
  uint64_t input = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t output = 0;

  uint64_t total() const { return input + cache_read + cache_write + output; }
  Tokens& operator+=(const Tokens& o) {
    input += o.input;
    cache_read += o.cache_read;
    cache_write += o.cache_write;
    output += o.output;
    return *this;
  }
  bool operator==(const Tokens&) const = default;

  static constexpr std::string_view record_name = "Tokens";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("input", &Tokens::input), required("cache_read", &Tokens::cache_read),
                      required("cache_write", &Tokens::cache_write), required("output", &Tokens::output)};
  }
};

// How a session's model calls were routed, as its attach plan recorded it.
struct ProxyPart {
  bool on = false;
  std::string value;
  std::string why;
  bool retry = false;

  static constexpr std::string_view record_name = "ProxyPart";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("on", &ProxyPart::on), required("value", &ProxyPart::value),
                      required("why", &ProxyPart::why), field("retry", &ProxyPart::retry)};
  }
};

struct Closed {
  std::string key;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> spawned_by;
  std::string cwd;
  std::optional<ProxyPart> proxy;
  std::optional<Tokens> tokens;
  uint64_t closed_at = 0;
  std::string claude_id;

  static constexpr std::string_view record_name = "Closed";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("key", &Closed::key),
                      required("name", &Closed::name),
                      field("role", &Closed::role),
                      field("spawned_by", &Closed::spawned_by),
                      field("cwd", &Closed::cwd),
                      field("proxy", &Closed::proxy),
                      field("tokens", &Closed::tokens),
                      field("closed_at", &Closed::closed_at),
                      field("claude_id", &Closed::claude_id)};
  }
};

inline constexpr size_t kLedgerMax = 1000;
inline constexpr const char* kLedgerFile = "token-ledger.json";

// The records in file order; a missing, unreadable or damaged file is empty.
std::vector<Closed> read_token_ledger(const std::filesystem::path& path);
// Replaces or adds the record (one per key), keeps the order by close time
// and the newest 1000. The current records are read as readers read them; a
// file that cannot be read or does not parse is set aside first, so it is
// not overwritten. Written through "<name>.<pid>.tmp" and a rename. The
// error is the system's text.
std::expected<void, Failure> ledger_record_closed(const std::filesystem::path& path, const Closed& record);

// The session's token usage from its transcript, or none without one.
std::optional<Tokens> find_session_transcript(HostFileService& host_files, const SessionIn& session);

// The close of a session: its record built and stored in the data folder.
std::expected<void, Failure> record_closed_session(HostFileService& host_files, const std::filesystem::path& data_dir,
                                                   const SessionIn& session, const std::string& project);

}  // namespace ondrel

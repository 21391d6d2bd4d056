// A session's recorded activity, read from the companion tool (its service
// or its command line here, its command line on a host) for the replay
// sheet and the time report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::session_data {

inline constexpr int kActivityLimit = 1000;

// The tool's events as it gave them, its count of all of them (none when
// it gave no count it could have) and whether it left some out. The read
// names the session, its host and whether the filters were applied.
struct ActivityRead {
  Always<true> ok;
  std::vector<Json> events;
  std::optional<uint64_t> total;
  bool truncated = false;
  std::optional<std::string> host;
  std::optional<bool> filtered;
  std::optional<std::string> session;
  static constexpr std::string_view record_name = "ActivityRead";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = ActivityRead;
    constexpr Omit n = Omit::when_none;
    return std::tuple{field("ok", &R::ok),
                      field("events", &R::events),
                      field("total", &R::total),
                      field("truncated", &R::truncated),
                      field("host", &R::host, n),
                      field("filtered", &R::filtered, n),
                      field("session", &R::session, n)};
  }
};

// A read that failed, with the tool's code when it gave one; a read refused
// before the tool was asked names neither the session nor the filters.
struct ActivityFailed {
  Always<false> ok;
  std::string error;
  std::optional<std::string> code;
  std::optional<std::string> host;
  std::optional<bool> filtered;
  std::optional<std::string> session;
  static constexpr std::string_view record_name = "ActivityFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = ActivityFailed;
    constexpr Omit n = Omit::when_none;
    return std::tuple{field("ok", &R::ok),        field("error", &R::error),          field("code", &R::code, n),
                      field("host", &R::host, n), field("filtered", &R::filtered, n), field("session", &R::session, n)};
  }
};

using ActivityAnswer = std::variant<ActivityRead, ActivityFailed>;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_", not
// beginning with "-".
bool activity_session_id_ok(std::string_view id);
// An ISO UTC time of 20 to 30 bytes ending in "Z".
bool activity_since_ok(std::string_view since);
bool activity_kind_ok(std::string_view kind);

// "activity", "list", "--json", "--session", id, "--limit", limit.
std::vector<std::string> activity_cli_args(const std::string& id, int limit);
// The first keys of an answer from the tool's printed output.
ActivityAnswer read_activity_answer(bool succeeded, std::string_view out, std::string_view err);

ActivityAnswer read_session_activity(HostFileService& host_files, const std::optional<std::string>& host,
                                     const std::string& cwd, const std::string& id,
                                     const std::optional<std::string>& since, const std::vector<std::string>& kinds);

}  // namespace ondrel::session_data

// The logbook: the application's own record of what happened, one short
// event per line of JSON in one file per calendar month (UTC) inside the
// folder "logbook" of the data folder, with its queries and the small state
// the interface keeps beside the month files.
//
// Any part of the core appends through `logbook_append_event`; callers that
// append on their own behalf never fail because of the logbook
// (`logbook_note` prints the error and goes on).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::logbook {

inline constexpr uint64_t kMonthFileCap = 16u * 1024 * 1024;
inline constexpr size_t kKeptMonths = 12;
inline constexpr size_t kStateCap = 65536;

inline constexpr std::string_view kBadKind = "An event needs a kind (a-z, dot, underscore).";
inline constexpr std::string_view kMonthFull = "The logbook for this month is full.";

// "logbook" inside the data folder (the current folder without one).
std::filesystem::path logbook_dir(const std::filesystem::path& data_dir);

// The text as one line: runs of white space become one blank; past `limit`
// characters it keeps limit - 1 and ends in "…".
std::string clean_text(std::string_view text, size_t limit);

// "YYYY-MM" of a Unix time in milliseconds (UTC).
std::string month_of(int64_t t_ms);

// The month files' names (without ".jsonl"), ascending; empty when the
// folder cannot be read.
std::vector<std::string> months(const std::filesystem::path& folder);

// Writes all of `data` to the descriptor, going on after short writes;
// false with errno set on a failure.
bool write_all(int fd, std::string_view data);

// The current time in Unix milliseconds.
int64_t now_ms();

// One member of a round as the logbook keeps it.
struct LoggedMember {
  std::string session;
  std::string outcome;

  static constexpr std::string_view record_name = "LoggedMember";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("session", &LoggedMember::session), required("outcome", &LoggedMember::outcome)};
  }
};

// An event as the logbook stored it: its time and kind, and the known
// fields the event gave, cleaned (the rest were dropped). The fields are the
// ones `logbook_append_event` keeps; a field kept there and missing here
// would be lost from the answer (the command's test writes them all).
struct LoggedEvent {
  int64_t t = 0;
  std::string kind;
  std::optional<std::string> session, key, project, folder, to, state, tool, by, round, conv, summary;
  std::optional<uint64_t> count, pid;
  std::optional<std::vector<LoggedMember>> members;

  static constexpr std::string_view record_name = "LoggedEvent";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    using E = LoggedEvent;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("t", &E::t),
                      required("kind", &E::kind),
                      field("session", &E::session, n),
                      field("key", &E::key, n),
                      field("project", &E::project, n),
                      field("folder", &E::folder, n),
                      field("to", &E::to, n),
                      field("state", &E::state, n),
                      field("tool", &E::tool, n),
                      field("by", &E::by, n),
                      field("round", &E::round, n),
                      field("conv", &E::conv, n),
                      field("summary", &E::summary, n),
                      field("count", &E::count, n),
                      field("pid", &E::pid, n),
                      field("members", &E::members, n)};
  }
};

// Checks the event, keeps its known fields cleaned, stamps the time and
// appends it as one line. Answers the object as stored, or one sentence.
// `now` stands for the clock in tests.
std::expected<Json, Failure> logbook_append_event(const std::filesystem::path& folder, const Json& event,
                                                  std::optional<int64_t> now = std::nullopt);

// Appends for a producer in the core: a failure is printed to standard
// error as "logbook: <sentence>" and never reaches the caller.
void logbook_note(const std::filesystem::path& data_dir, const Json& event);

struct Query {
  std::optional<int64_t> since, until;
  std::optional<std::string> project, session, words, kind, conv, not_conv;
  std::optional<uint64_t> limit;
};

// {"events", "total", "shown"}: the matching events, oldest first, the
// newest `limit` of them.
Json query_logbook(const std::filesystem::path& folder, const Query& q);

// "state.json": the stored object, or an empty one for anything else.
Json load_state_json(const std::filesystem::path& folder);
std::expected<void, Failure> save_state_json(const std::filesystem::path& folder, const Json& value);

}  // namespace ondrel::logbook

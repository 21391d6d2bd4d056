// The caller record that travels with every tool call, and the log of
// refused connections and calls ("cloud.refused" entries).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/caller/caller_registry.hpp"

namespace ondrel {

struct CallerRecord {
  std::string session;
  CallerKind kind = CallerKind::external;
  std::optional<uint32_t> pid;
  std::string pid_source = "socket";
};

// {"session","kind","pid","pid_source"}.
Json caller_record_json(const CallerRecord& r);
// "pid <pid> (<source>)", or "pid unknown".
std::string pid_text(const CallerRecord& r);

struct KnownCaller {
  std::string session;
  CallerKind kind;
};

// The "cloud.refused" entry: pid, kind, tool, by, summary, then key and
// session when known.
Json refusal_event(std::string_view tool, std::string_view named_session, const std::optional<KnownCaller>& caller,
                   std::string_view pid_text, std::string_view summary);

// Keeps the logbook folder (set once; later calls change nothing) and
// removes a "cloud-callers.json" an older build left in the data folder.
void init_refusal_log(const std::filesystem::path& data_dir, const std::filesystem::path& logbook_dir);

// How entries reach the logbook once it is part of the application: the
// folder and the entry in, nothing or the error text out.
using LogbookAppend = std::function<std::expected<void, std::string>(const std::filesystem::path&, const Json&)>;
void set_logbook_append(LogbookAppend append);

// Appends the entry; never fails its caller. Before the logbook is known
// the entry goes to standard error as "cloud tool refused: <entry>".
void log_refused_call(std::string_view tool, std::string_view named_session, const std::optional<KnownCaller>& caller,
                      std::string_view pid_text, std::string_view summary);

// Appends any other entry of the application; never fails its caller:
// without a logbook the entry goes to standard error after `label`, and a
// failed append writes its error there.
void log_app_event(const Json& event, const char* label = "logbook entry");

// Tests: forget the logbook.
void reset_refusal_log_for_tests();

}  // namespace ondrel

// Where the Landing status comes from (this computer's status file, or the
// team's Landing address saved in landing.json), one read of it as the
// status answer the interface receives, the kept answer and snapshot, and
// the poller thread "landing" that repeats the read and emits
// "landing-status" when the answer changes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/landing/landing_status.hpp"
#include "records/record.hpp"

namespace ondrel {
class AppHandle;
namespace landing {
enum class LocalWord { local };
enum class TeamWord { team };
enum class SourceWord { local, team };
}  // namespace landing
template <>
struct CaseTexts<landing::LocalWord> {
  static constexpr std::array<std::string_view, 1> texts{"local"};
};
template <>
struct CaseTexts<landing::TeamWord> {
  static constexpr std::array<std::string_view, 1> texts{"team"};
};
template <>
struct CaseTexts<landing::SourceWord> {
  static constexpr std::array<std::string_view, 2> texts{"local", "team"};
};
}  // namespace ondrel

namespace ondrel::landing {

struct NoSource {};
struct LocalSource {
  std::filesystem::path path;
};
struct TeamSource {
  std::string url;
  std::optional<std::string> token_env;
};
using LandingSource = std::variant<NoSource, LocalSource, TeamSource>;

enum class ReadClass { absent, failing, unchanged, changed };

// The status answer: no source, a read status with the hint that changes
// with its claims and hot spots, or why the source gave none. A failure of
// the read itself says no source and no staleness.
struct StatusNone {
  Always<true> ok;
  Always<false> present;
  std::nullptr_t source = nullptr, status = nullptr;

  static constexpr std::string_view record_name = "StatusNone";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &StatusNone::ok), field("present", &StatusNone::present),
                      field("source", &StatusNone::source), field("status", &StatusNone::status)};
  }
};
struct StatusShown {
  Always<true> ok, present;
  SourceWord source = SourceWord::local;
  Snapshot status;
  std::string hint;

  static constexpr std::string_view record_name = "StatusShown";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &StatusShown::ok), field("present", &StatusShown::present),
                      field("source", &StatusShown::source), field("status", &StatusShown::status),
                      field("hint", &StatusShown::hint)};
  }
};
struct StatusFailed {
  Always<false> ok;
  Always<true> present;
  std::optional<SourceWord> source;
  std::nullptr_t status = nullptr;
  std::string error;
  std::optional<bool> stale;

  static constexpr std::string_view record_name = "StatusFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = StatusFailed;
    return std::tuple{
        field("ok", &R::ok),         field("present", &R::present), field("source", &R::source, Omit::when_none),
        field("status", &R::status), field("error", &R::error),     field("stale", &R::stale, Omit::when_none)};
  }
};
using StatusAnswer = std::variant<StatusNone, StatusShown, StatusFailed>;

// https with a host, or http to localhost, 127.0.0.1 or [::1]; at most 2048
// bytes and no white space or control characters.
bool is_team_landing_url(std::string_view url);
// "ONDREL_LANDING_" and more of A-Z, 0-9 and "_", at most 128 characters.
bool is_token_env_name(std::string_view name);
// curl's output with the write-out line: the body and the HTTP status (0
// when the last line is no number).
std::pair<std::string, uint16_t> split_http_code(std::string_view output);

// One run of curl with "-q --config -", the configuration (tokens
// included) written to its standard input; its whole output and status, or
// the sentence for a curl that cannot start.
struct CurlRun {
  std::string out;
  process::ExitStatus status;
};
// curl run with `config` on its standard input; `unreachable` is the answer
// when waiting for it fails.
std::expected<CurlRun, std::string> run_curl_config(std::string config, std::string_view unreachable);

LandingSource resolve_landing_source();
// The delay after a read of this class, given the previous one.
std::chrono::nanoseconds next_delay(ReadClass cls, std::chrono::nanoseconds previous);

// One read: resolves the source, reads it, keeps the answer and snapshot.
std::pair<StatusAnswer, ReadClass> fetch_landing_status();
std::optional<StatusAnswer> latest_status_answer();
std::shared_ptr<const Snapshot> latest_landing_snapshot();

// The poller's loop: reads, emits "landing-status" on a change, waits by
// the read's class (a wake ends the wait), while `keep_going` holds.
void run_landing_poller(AppHandle& app, const std::function<bool()>& keep_going);
// Starts the poller thread "landing" the first time; later calls do nothing.
void start_landing_poller(AppHandle& app);
// The poller's next read comes within about a quarter second.
void wake_landing_poller();

// Where the status comes from, as the page shows it: nowhere (source null),
// this computer's file, or a team address with the variable that holds its
// sign-in.
struct NoSourceView {
  std::nullptr_t source = nullptr;

  static constexpr std::string_view record_name = "NoSourceView";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("source", &NoSourceView::source)}; }
};
struct LocalSourceView {
  LocalWord source = LocalWord::local;

  static constexpr std::string_view record_name = "LocalSourceView";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("source", &LocalSourceView::source)}; }
};
struct TeamSourceView {
  TeamWord source = TeamWord::team;
  std::string url;
  std::optional<std::string> token_env;

  static constexpr std::string_view record_name = "TeamSourceView";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("source", &TeamSourceView::source), required("url", &TeamSourceView::url),
                      required("token_env", &TeamSourceView::token_env)};
  }
};
using SourceView = std::variant<LocalSourceView, TeamSourceView, NoSourceView>;

SourceView landing_source_record();
// The same as JSON.
Json landing_source_view();
// Saves the team address (an empty one clears it) and answers the new view.
std::expected<SourceView, std::string> save_landing_source_record(const std::optional<std::string>& url,
                                                                  const std::optional<std::string>& token_env);
// The same as JSON.
std::expected<Json, std::string> save_landing_source(const std::optional<std::string>& url,
                                                     const std::optional<std::string>& token_env);
// Where a task stands in the kept answer, or that it is in none of it.
struct TaskFound {
  Always<true> found;
  TaskLanding landing;

  static constexpr std::string_view record_name = "TaskFound";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("found", &TaskFound::found), field("landing", &TaskFound::landing)};
  }
};
struct TaskNotFound {
  Always<false> found;

  static constexpr std::string_view record_name = "TaskNotFound";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("found", &TaskNotFound::found)}; }
};
using TaskLookup = std::variant<TaskFound, TaskNotFound>;
TaskLookup find_task_landing(uint64_t number, const std::optional<std::string>& branch,
                             const std::optional<std::string>& project);

}  // namespace ondrel::landing

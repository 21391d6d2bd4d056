// What the update commands do: the outcome of a guarded update for the new
// (or restored) version's interface, the version not to offer again, and
// the restart that hands over to the watcher when a guard is armed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// How a guarded update ended: the new version runs, or the old one again
// and why.
enum class UpdatedKind { updated };
enum class RolledBackKind { rolled_back };
template <>
struct CaseTexts<UpdatedKind> {
  static constexpr std::array<std::string_view, 1> texts{"updated"};
};
template <>
struct CaseTexts<RolledBackKind> {
  static constexpr std::array<std::string_view, 1> texts{"rolled_back"};
};

struct UpdatedReport {
  UpdatedKind kind = UpdatedKind::updated;
  std::string from;
  std::string to;

  static constexpr std::string_view record_name = "UpdatedReport";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using U = UpdatedReport;
    return std::tuple{required("kind", &U::kind), required("from", &U::from), required("to", &U::to)};
  }
};

struct RolledBackReport {
  RolledBackKind kind = RolledBackKind::rolled_back;
  std::string from;
  std::string to;
  std::string why;

  static constexpr std::string_view record_name = "RolledBackReport";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using U = RolledBackReport;
    return std::tuple{required("kind", &U::kind), required("from", &U::from), required("to", &U::to),
                      required("why", &U::why)};
  }
};

using UpdateReport = std::variant<UpdatedReport, RolledBackReport>;

// The report, once, closing the guard; none when there is nothing to report.
std::optional<UpdateReport> confirm_update(const std::filesystem::path& data, const std::string& running_version);
// The same as JSON (null for none).
Json update_confirm_report(const std::filesystem::path& data, const std::string& running_version);
// The guard's version not to offer again, or none.
std::optional<std::string> skipped_version(const std::filesystem::path& data);
// The same as JSON.
Json update_skipped_version(const std::filesystem::path& data);
// Starts the watcher when a guard is armed and its kept copy exists; a given
// application path becomes the guard's target first. True when the watcher
// process was started; false when no guard asks for one or the kept copy
// cannot be started, the guard then staying armed for the next start.
bool start_update_watch_if_guarded(const std::filesystem::path& data, const std::optional<std::filesystem::path>& app);

// The application bundle that holds `exe` under its former name, renamed to
// "Ondrel.app"; none elsewhere (always so outside a bundle).
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& exe);

}  // namespace ondrel

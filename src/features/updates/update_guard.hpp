// The update guard: a record in <data>/update/guard.json that follows a
// freshly installed version from its first start until it is confirmed or
// rolled back. The start-up step and the exit step live here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

enum class GuardPhase { Armed, Started, Quit, RollingBack, RolledBack, Reported };

template <>
struct CaseTexts<GuardPhase> {
  static constexpr std::array<std::string_view, 6> texts{"armed",        "started",     "quit",
                                                         "rolling_back", "rolled_back", "reported"};
};

// guard.json: every key is always written (null for none).
struct Guard {
  std::string from, to;
  std::string target, kept;  // absolute paths
  GuardPhase phase = GuardPhase::Armed;
  std::optional<uint32_t> pid;
  std::optional<std::string> why, skip;
  bool attach = false;

  static constexpr std::string_view record_name = "Guard";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("from", &Guard::from),     required("to", &Guard::to),
                      required("target", &Guard::target), required("kept", &Guard::kept),
                      required("phase", &Guard::phase),   field("pid", &Guard::pid),
                      field("why", &Guard::why),          field("skip", &Guard::skip),
                      field("attach", &Guard::attach)};
  }
};

std::filesystem::path update_kept_path(const std::filesystem::path& data);
std::expected<std::filesystem::path, std::string> update_dir(const std::filesystem::path& data);
// The valid record, or none (missing, unreadable, paths outside their places,
// or a target that is now a folder). A record that does not read or has
// paths outside their places is set aside as "guard.json.damaged".
std::optional<Guard> read_guard(const std::filesystem::path& data);
std::expected<void, std::string> write_guard(const std::filesystem::path& data, const Guard& g);

// Removes a folder with everything in it, or the file or link itself.
void remove_path(const std::filesystem::path& p);
bool path_exists(const std::filesystem::path& p);
void recover_interrupted_swap(const std::filesystem::path& target);

// The start-up step: settles the record for the running version. Answers
// true when a watcher should attach to this run.
bool guard_on_start(const std::filesystem::path& data, const std::string& running_version, uint32_t pid);
// The exit step: a version that opened and now quits normally.
void guard_on_run_event(const std::filesystem::path& data, const std::string& running_version);

// A warning dialog through zenity or kdialog, else the two texts on
// standard error; returns when it is closed.
void show_warning_dialog(const std::string& title, const std::string& text);

}  // namespace ondrel

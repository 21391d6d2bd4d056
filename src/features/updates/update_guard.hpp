// The update guard: a record in <data>/update/guard.json that follows a
// freshly installed version from its first start until it is confirmed or
// rolled back. The start-up step and the exit step live here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/failure.hpp"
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
std::expected<std::filesystem::path, Failure> update_dir(const std::filesystem::path& data);
// The valid record, or none (missing, unreadable, paths outside their places,
// or a target that is now a folder). A record that does not read stays as it
// is until the next kept copy replaces it.
std::optional<Guard> read_guard(const std::filesystem::path& data);
std::expected<void, Failure> write_guard(const std::filesystem::path& data, const Guard& g);

// An exclusive advisory lock on a file of the update folder, held until the
// value goes. `held` is false when the file could not be opened or locked;
// `held_elsewhere` tells that another process holds it (a try without
// waiting).
class UpdateLock {
 public:
  UpdateLock(const std::filesystem::path& data, const char* name, bool wait);
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  bool held() const { return fd_ >= 0; }
  bool held_elsewhere() const { return held_elsewhere_; }

 private:
  int fd_ = -1;
  bool held_elsewhere_ = false;
};

// Re-reads the guard under guard.lock and, when its phase is still
// `expected`, moves it to rolling_back with the reason; the record written,
// or none.
std::optional<Guard> claim_rollback(const std::filesystem::path& data, GuardPhase expected, const std::string& why);

// Removes a folder with everything in it, or the file or link itself.
void remove_path(const std::filesystem::path& p);
bool path_exists(const std::filesystem::path& p);
// Copies a file, a link (as a link) or a folder tree, judged by the source's
// own type; the first file-system error's text.
std::expected<void, Failure> copy_app_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// The hidden names beside the target: (.<name>.restore, .<name>.failed).
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> swap_copy_paths(
    const std::filesystem::path& target);
void recover_interrupted_swap(const std::filesystem::path& target);

// Keeps a copy of `app` (the running application file) in <data>/update/kept
// and arms the guard for the version `to`. True when kept, false when there
// is no app to keep, else the error sentence.
std::expected<bool, Failure> keep_last_good_copy(const std::filesystem::path& data, const std::string& from,
                                                 const std::string& to,
                                                 const std::optional<std::filesystem::path>& app);
// The application file named by APPIMAGE when that names a regular file.
std::optional<std::filesystem::path> appimage_path();
// The program a restart starts again: the AppImage the person runs (never
// the binary inside its mount, which is the old version and goes with this
// process), else the running executable.
std::optional<std::filesystem::path> restart_program();
// The running executable's path, or none when the system cannot tell.
std::optional<std::filesystem::path> own_executable();

// The start-up step: settles the record for the running version. Answers
// true when a watcher should attach to this run.
bool guard_on_start(const std::filesystem::path& data, const std::string& running_version, uint32_t pid);
// The exit step: a version that opened and now quits normally.
void guard_on_run_event(const std::filesystem::path& data, const std::string& running_version);

// A warning dialog through zenity or kdialog, else the two texts on
// standard error; returns when it is closed.
void show_warning_dialog(const std::string& title, const std::string& text);

}  // namespace ondrel

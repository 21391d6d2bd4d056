// Installs or updates the companion tool for the person's own user: a
// composed bash script downloads the pinned release, checks its checksum,
// swaps the program in one rename, fixes the PATH when needed, restarts the
// daemon once (rolling back when the new one does not answer), and a second
// script runs the tool's onboarding after a first installation.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_api/app_handle.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/companion/setup/setup_runner.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr std::array<const char*, 6> kReleaseTargets = {
    "x86_64-unknown-linux-gnu",   "x86_64-unknown-linux-musl", "aarch64-unknown-linux-gnu",
    "aarch64-unknown-linux-musl", "aarch64-apple-darwin",      "x86_64-apple-darwin"};

struct PinnedRelease {
  std::string version;
  // Up to ".../releases/download"; the archive is "<base>/v<version>/ondrel-<target>.tar.gz".
  std::string download_base;
  // Target and SHA-256 (64 lower-case hexadecimal digits); a target without
  // a sum is left out.
  std::vector<std::pair<std::string, std::string>> checksums;
};

// The release this build brings (host, owner and checksums are build settings).
PinnedRelease pinned_release();

struct SetupJobResult {
  bool ok = false;
  std::string say;
  std::optional<std::string> version;
  std::map<std::string, std::string> marks;
  std::string detail;
  Json to_json() const;

  static constexpr std::string_view record_name = "SetupJobResult";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using J = SetupJobResult;
    return std::tuple{required("ok", &J::ok), required("say", &J::say), required("version", &J::version),
                      required("marks", &J::marks), required("detail", &J::detail)};
  }
};

std::string checksum_case_lines(const std::vector<std::pair<std::string, std::string>>& table);
std::string download_script(const PinnedRelease& release, const std::string& tail);
std::string local_install_script(const PinnedRelease& release);
std::string onboarding_script();
// The same steps for a host, where the job stays cancellable throughout.
std::string host_onboarding_script();

// Runs a script with "/bin/bash -s" in the login environment, `path_first`
// put first on its PATH.
std::expected<SetupRunOutput, Failure> run_local_script(AppHandle& app, const std::string& job,
                                                        const std::string& script,
                                                        const std::optional<std::string>& path_first,
                                                        std::chrono::seconds limit);

SetupJobResult read_install_job_result(const SetupRunOutput& run, const std::string& success_text);
// "Ondrel is updated. It restarted once." for an update (marked "restarted",
// even when the restart only warned), else "Ondrel is installed.".
std::string install_success_text(const std::map<std::string, std::string>& marks);
// The failure sentence of step "Nothing was changed. …" for a `say` text.
std::string nothing_changed_sentence(std::string say);

// A Stop before the job is firm fails with the code cancelled.
std::expected<SetupJobResult, Failure> install_ondrel_locally(AppHandle& app, const std::string& job,
                                                              const PinnedRelease& release);

}  // namespace ondrel

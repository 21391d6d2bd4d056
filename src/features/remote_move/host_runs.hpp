// Helpers around the runs of sessions on hosts that moving back and the
// host janitor share: the check of saved host ends read back from disk, the
// host-side line that ends a session only while it is still the one the
// application started, and the path of a file in the data folder.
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
#include "features/remote/host_run.hpp"

namespace ondrel::move {

// A session end on a host that the janitor still owes.
struct SavedEnd {
  std::string host;
  std::string id;
  uint8_t tries = 0;
  std::optional<HostRun> run;
};

// The records that are well formed, in their order.
std::vector<SavedEnd> keep_valid_saved_ends(std::vector<SavedEnd> ends);

// One line of shell for the host: ends the run's tmux session while it is
// still the recorded one, then removes the session's files once no session
// of its name is left; always succeeds.
std::string end_host_session_if_same(std::string_view tmux, std::string_view id, const HostRun& run);

// The data folder joined with `name`; none before start-up set the folder.
std::optional<std::filesystem::path> app_data_file_path(std::string_view name);

}  // namespace ondrel::move

// Where the Landing host of this computer keeps its status file, read from
// its configuration under the application's data folder.
#pragma once

#include <filesystem>
#include <optional>

namespace ondrel {

// "status.json" in the Landing host's state folder: the configuration's
// `state_dir` ("~" and "~/" taken from `home`, a relative path from the
// configuration's own folder), else "queue/state" under `root`. None when
// "queue/etc/ondrel-host.toml" cannot be read.
std::optional<std::filesystem::path> landing_status_path(const std::filesystem::path& root,
                                                         const std::filesystem::path& home);

// The home folder every caller hands to `landing_status_path`: HOME as the
// system gives it, bytes and all (a name that is not valid text is still the
// folder), empty when HOME is unset.
std::filesystem::path landing_home();

}  // namespace ondrel

// A guard record as the updater arms it, for the update tests: the program
// `name` in the data folder's bin folder, its last good copy in the kept folder.
#pragma once

#include <filesystem>
#include <string>

#include "features/updates/update_guard.hpp"

namespace ondrel::testing {

inline Guard test_guard(const std::filesystem::path& data, GuardPhase phase,
                        const std::string& name = "Ondrel.AppImage", const std::string& from = "0.5.2",
                        const std::string& to = "0.5.3") {
  Guard g;
  g.from = from;
  g.to = to;
  g.target = data / "bin" / name;
  g.kept = update_kept_path(data) / name;
  g.phase = phase;
  return g;
}

}  // namespace ondrel::testing

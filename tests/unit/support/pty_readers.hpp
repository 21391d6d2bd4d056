// Waits for the reader threads of terminal sessions to end, so that a test's
// app outlives them (a reader names its thread "pty-<id>", cut to 15
// characters).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace ondrel::testing {

inline bool pty_reader_running(const std::vector<std::string>& ids) {
  std::set<std::string> names;
  for (const auto& id : ids) names.insert(("pty-" + id).substr(0, 15));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && names.contains(name)) return true;
  }
  return false;
}

inline void wait_for_pty_readers(const std::vector<std::string>& ids) {
  eventually([&] { return !pty_reader_running(ids); }, std::chrono::seconds(10), std::chrono::milliseconds(5));
}

}  // namespace ondrel::testing

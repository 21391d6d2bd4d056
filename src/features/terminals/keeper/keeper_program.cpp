#include "features/terminals/keeper/keeper_program.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "features/terminals/keeper/probes.hpp"

// Linked into the application's executables from the keeper program's file;
// absent (null) elsewhere.
extern "C" {
extern const char ondrel_keeper_program_start[] __attribute__((weak));
extern const char ondrel_keeper_program_end[] __attribute__((weak));
}

namespace ondrel::keeper {

std::optional<std::string_view> carried_keeper_program() {
  const char* start = ondrel_keeper_program_start;
  const char* end = ondrel_keeper_program_end;
  if (!start || !end || end <= start) return std::nullopt;
  return std::string_view(start, static_cast<size_t>(end - start));
}

bool keeper_program_ready(const std::string& program, std::optional<std::string_view> carried) {
  if (::access(program.c_str(), X_OK) != 0) return false;
  if (!carried) return true;
  auto there = read_file(program, carried->size() + 1);
  if (there && *there == *carried) return true;
  AtomicWriteOptions opts;
  opts.mode = 0755;
  opts.temp_suffix = ".new." + std::to_string(::getpid());
  if (auto put = write_file_atomic(program, *carried, opts); !put) {
    log_line("keeper",
             "%s is of another build and could not be replaced (%s); sessions are kept by the "
             "application itself",
             program.c_str(), put.error().sentence.c_str());
    return false;
  }
  return ::access(program.c_str(), X_OK) == 0;
}

bool keeper_program_usable(const std::string& exe) {
  static std::mutex mu;
  static std::map<std::string, bool> decided;
  const std::string program = keeper_program_beside(exe);
  std::lock_guard lk(mu);
  auto it = decided.find(program);
  if (it == decided.end()) it = decided.emplace(program, keeper_program_ready(program, carried_keeper_program())).first;
  return it->second;
}

}  // namespace ondrel::keeper

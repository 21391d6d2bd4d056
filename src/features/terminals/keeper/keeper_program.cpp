#include "features/terminals/keeper/keeper_program.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/files.hpp"
#include "base/idle_pages.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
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

namespace {

// The checked program, executable; whether it has `carried`'s bytes.
std::expected<std::pair<UniqueFd, bool>, Failure> open_checked(const std::string& program,
                                                               std::optional<std::string_view> carried) {
  auto own = TRY(open_own_file(program));
  if (!own_file_executable(own)) return std::unexpected(Failure(program + " is not executable"));
  bool same = true;
  if (carried) {
    auto there = read_own_file(own, carried->size());
    same = there && *there == *carried;
  }
  return std::pair{std::move(own.fd), same};
}

}  // namespace

std::expected<UniqueFd, Failure> keeper_program_ready(const std::string& program,
                                                      std::optional<std::string_view> carried) {
  auto checked = TRY(open_checked(program, carried));
  if (checked.second) return std::move(checked.first);
  // Another build's program: this build's is put in its place (the folder
  // was checked, so nobody but this account can have a file there).
  AtomicWriteOptions opts;
  opts.mode = 0755;
  opts.temp_suffix = ".new." + std::to_string(::getpid());
  if (auto put = write_file_atomic(program, *carried, opts); !put)
    return std::unexpected(Failure("it is of another build and could not be replaced (" + put.error().sentence + ")"));
  auto again = TRY(open_checked(program, carried));
  if (!again.second) return std::unexpected(Failure("it is of another build"));
  return std::move(again.first);
}

UniqueFd keeper_program_of_this_build(const std::string& program) {
  auto checked = open_checked(program, carried_keeper_program());
  if (!checked || !checked->second) return UniqueFd();
  return std::move(checked->first);
}

int keeper_program_fd(const std::string& exe) {
  static std::mutex mu;
  static std::map<std::string, UniqueFd> decided;
  const std::string program = keeper_program_beside(exe);
  std::lock_guard lk(mu);
  auto it = decided.find(program);
  if (it == decided.end()) {
    auto ready = keeper_program_ready(program, carried_keeper_program());
    if (!ready && ready.error().code != ErrorCode::not_installed)
      log_line("keeper", "%s is not used (%s); sessions are kept by the application itself", program.c_str(),
               ready.error().sentence.c_str());
    it = decided.emplace(program, ready ? std::move(*ready) : UniqueFd()).first;
    // The carried program was read whole to compare it (3 MiB): its pages
    // go back, read again only for another folder's program.
    if (auto carried = carried_keeper_program()) release_program_bytes(carried->data(), carried->size());
  }
  return it->second.get();
}

bool keeper_program_usable(const std::string& exe) { return keeper_program_fd(exe) >= 0; }

}  // namespace ondrel::keeper

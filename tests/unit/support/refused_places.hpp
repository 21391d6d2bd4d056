// Places where the system refuses what a test asks of it, for tests that
// show a failure keeps the system's code beside its sentence.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/sandbox.hpp"

namespace ondrel::testing {

// A folder below which nothing can be made, for any account: /proc/self
// takes no new entries, so a folder in it is not there (ENOENT).
inline std::filesystem::path folder_never_there() { return "/proc/self/ondrel-none"; }

// A regular file that opens but whose read fails (EIO), for any account:
// this process's memory, read from address 0, which is never mapped.
inline std::filesystem::path file_unreadable() { return "/proc/self/mem"; }

// A regular file that no account may open for reading (EACCES), root
// included: a write-only attribute of the kernel's bus list.
inline std::filesystem::path file_not_openable() { return "/sys/bus/platform/drivers_probe"; }

// A folder of the sandbox this account may read but not write in (EACCES);
// none for root, which writes anywhere.
inline std::optional<std::filesystem::path> folder_not_writable(const Sandbox& s) {
  if (::geteuid() == 0) return std::nullopt;
  auto dir = s.mkdir("read-only");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  return dir;
}

}  // namespace ondrel::testing

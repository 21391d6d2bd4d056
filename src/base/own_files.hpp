// The application's own files: a program or module beside the executable
// is run or loaded only when nobody but this account (or root) can have put
// or changed it. The file and its folder belong to this account or to root,
// and neither can be written by the group or by others (a folder anyone may
// write in, such as a temporary folder the application was unpacked into,
// never counts). The file is opened once, without following a link, and
// checked on the open file; the caller runs (fexecve) or copies what it
// opened, so a file put at the name after the check is never the one used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/failure.hpp"
#include "base/fd.hpp"

namespace ondrel {

struct OwnFile {
  UniqueFd fd;
  struct stat st{};
};

// The file at `path`, checked so. The failure's code is not_installed when
// nothing has the name; otherwise its sentence says why it is not used.
std::expected<OwnFile, Failure> open_own_file(const std::filesystem::path& path);
// Whether the checked file may be run by this account.
bool own_file_executable(const OwnFile& file);
// The checked file's bytes (at most `limit`).
std::expected<std::string, Failure> read_own_file(const OwnFile& file, size_t limit);
// Copies the checked file into `folder` (made private to this account) as
// `name` with `mode`, rewritten only when what is there differs; the copy's
// path. Only this account can change the copy after.
std::expected<std::filesystem::path, Failure> copy_own_file(const OwnFile& file, const std::filesystem::path& folder,
                                                            const std::string& name, mode_t mode, size_t limit);

}  // namespace ondrel

// Files: access that never follows a symbolic link below a trusted root,
// whole-file writes through a temporary name and a rename, bounded reads,
// private folders and lock files, and fresh random tokens for names and
// secrets.
//
// Writes below a trusted root walk from the root one folder at a time (each
// opened without following links), create the file under a fresh temporary
// name and move it into place inside the same folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"

namespace ondrel {

enum class NofollowCode {
  refused_at = 0,  // component `index` is a link or not a folder
  exists = 1,      // the target (or a name a level check looks for) is there
  not_a_file = 2,  // the target is a link or not a regular file (removal)
  failed = 3,      // a system error, in `error`
  done = 4,        // written; for removal, `removed` tells whether a file went
};

struct NofollowOutcome {
  NofollowCode code = NofollowCode::done;
  size_t index = 0;  // with refused_at
  int error = 0;     // with failed: the errno value
  bool removed = false;

  static NofollowOutcome refused(size_t k) { return {NofollowCode::refused_at, k}; }
  static NofollowOutcome fail(int err) { return {NofollowCode::failed, 0, err}; }
  static NofollowOutcome of(NofollowCode c) { return {c}; }
};

// Called with (level, open folder handle): none to go on, or an outcome that
// ends the operation and is returned unchanged. Level 0 is the root.
using LevelCheck = std::function<std::optional<NofollowOutcome>(size_t level, int dir_fd)>;

// A missing folder is made with `folder_mode` less the file mode mask.
NofollowOutcome write_file_nofollow(const std::filesystem::path& root, const std::vector<std::string>& components,
                                    const std::string& target, std::string_view data, mode_t mode, bool replace,
                                    const LevelCheck& check = {}, mode_t folder_mode = 0755);

// Writes `target` in the open folder `dir_fd` the same way: a fresh
// temporary name made new (never followed), the data flushed, then a move
// into place. A failed write leaves no temporary file.
NofollowOutcome write_file_at(int dir_fd, const std::string& target, std::string_view data, mode_t mode, bool replace);

NofollowOutcome remove_file_nofollow(const std::filesystem::path& root, const std::vector<std::string>& components,
                                     const std::string& target, std::optional<std::string_view> expected = {});

// True unless the name is certainly absent (a link, no permission or a name
// the system cannot take all count as present).
bool entry_exists_nofollow(int dir_fd, std::string_view name);

// The sentence for a refusal; `label` names the target for the person.
std::string describe_nofollow_refusal(const NofollowOutcome& outcome, const std::vector<std::string>& components,
                                      std::string_view label);

// A folder only its owner can enter (missing parents are made as usual).
// An existing folder is made so too, through the open folder: a link at the
// name is refused (ELOOP) unless `follow_link`, and so are anything but a
// folder (ENOTDIR) and a folder of another account (EPERM).
std::expected<UniqueFd, int> open_private_folder(const std::filesystem::path& path, bool follow_link = false);

// A folder only its owner can enter, made with mode 0700 (missing parents
// are made as usual). A folder already there is taken and made 0700 when it
// is this account's (an earlier version may have left it open); one of
// another account is refused (EPERM). A link to a folder is taken as it is,
// its target's mode unchanged. A file or anything else at the name answers
// the error of making the folder (EEXIST).
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path);

// Opens the lock file at `path` for writing, without blocking and without
// following a link, made with mode 0600 when missing; an existing file of
// this account is made 0600. A link, a pipe or another entry that is no
// regular file has the name of the application's own lock only by accident
// or by malice: it is removed and a new file made. A folder is refused
// (EISDIR).
std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& path);

// At level 2, refuses with `exists` (and sets `flag`) when `name` is there.
LevelCheck name_taken_check(std::string name, std::shared_ptr<std::atomic<bool>> flag);

// Moves the temporary file onto the target inside one folder. Without
// `replace` an existing target is never overwritten (EEXIST); where the
// system has no such rename, a hard link plus removal does the same.
// Returns 0 or the errno value. `no_replace_rename` is for tests.
int place_temp_file(int dir_fd, const std::string& temp, const std::string& target, bool replace,
                    bool no_replace_rename = true);

// ".<target>.<16 hex>.tmp", unlikely to collide with any other name made.
std::string nofollow_temp_name(std::string_view target);

// The short lower-case description of an error's kind ("permission denied").
std::string error_kind_text(int err);

// ---- whole-file reads
//
// Every read opens the name without blocking (a pipe planted there cannot
// hold the caller), takes nothing but a regular file (checked on the open
// file, so a device or a folder is never read), and reads at most one byte
// past its limit (a file that grows, or a link to an endless device, cannot
// grow memory without end). Files in the application's data folder are read
// without following a link at the name (read_file_bounded, or
// open_regular_file for a reader that checks more); read_file follows one,
// for the system's files and the person's own, where links are usual.

enum class FileReadFault {
  missing,     // nothing has the name
  link,        // a link at the name, where links are not followed
  not_a_file,  // a folder, a pipe, a device or a socket
  too_large,   // more than the limit
  failed,      // the system refused to open or read it (`err`)
};

struct FileReadError {
  FileReadFault fault = FileReadFault::failed;
  int err = 0;  // the errno value where the system gave one
};

// A regular file open for reading, and what the system says of it.
struct OpenedFile {
  UniqueFd fd;
  struct stat st{};
};

std::expected<OpenedFile, FileReadError> open_regular_file(const std::filesystem::path& path, bool follow_link = false);

// Up to `max` bytes from the descriptor's position; fewer at the end of the
// file. `expected` (the file's size, when known) is room made at once, so a
// large file is not copied again each time the text grows. The errno value
// on failure.
std::expected<std::string, int> read_up_to(int fd, size_t max, size_t expected = 0);

// The whole content of a regular file (a link is followed); the errno value
// on failure: ENOENT when missing, EINVAL when no regular file has the name,
// EFBIG when there are more than `limit` bytes.
std::expected<std::string, int> read_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// "<path>: <why>" for an errno value that read_file gave with `limit`: "not a
// regular file", "larger than <limit> MiB", else the system's message.
std::string read_file_error_text(const std::filesystem::path& path, int err, size_t limit);

// The most read of a file that comes with a project's folder, such as the
// agent settings of whatever repository was cloned: a larger one is refused
// unread. The person's own files in the home folder are not held to it.
inline constexpr size_t kProjectFileLimit = size_t{8} << 20;

// Reads a regular file (links are not followed) of at most `limit` bytes.
// None when it is missing; a failure when it is something else (`damaged`
// for a link, another kind of file or one too large; the system's code when
// the read fails).
std::expected<std::optional<std::string>, Failure> read_file_bounded(const std::filesystem::path& path, size_t limit);

// The bytes of a regular file (a link is followed), or none when it cannot
// be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// ---- whole-file writes for the application's own stores

struct AtomicWriteOptions {
  mode_t mode = 0600;                 // of the new file (before the umask)
  bool mode_exact = false;            // the written file gets exactly `mode`, whatever the umask
  bool mode_failure_ignored = false;  // with mode_exact: a file system that refuses it still gets the file
  bool sync_file = true;              // flush the data before the rename
  bool sync_folder = false;           // flush the folder after the rename (a failure is logged)
  // A folder that cannot be flushed fails the write (the new file is in
  // place by then); otherwise that failure is only logged.
  bool folder_sync_reported = false;
  std::string temp_suffix = ".tmp";
  bool hidden_temp = false;  // the temporary name starts with a dot: ".<name><temp_suffix>"
  // The temporary name is the path with its extension replaced by
  // `temp_suffix` ("<stem>.tmp").
  bool replace_extension = false;
  // A rename that fails leaves the written temporary file where it is, so
  // the new data is not lost with it.
  bool temp_kept_when_rename_fails = false;
  // A write or close that fails leaves the temporary file (closed) where it
  // is, as far as it was written.
  bool temp_kept_when_write_fails = false;
};

// Writes `data` to `<path><temp_suffix>` (a left-over one is removed first;
// the name is created new and never followed), then renames it onto `path`.
// The error is the system's message with its code; a failed write leaves the
// old file as it was and no temporary file (unless one kept, above).
std::expected<void, Failure> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                               const AtomicWriteOptions& opts = {});
// The same with the errno value of a failure, for callers that report it.
std::expected<void, int> write_file_atomic_errno(const std::filesystem::path& path, std::string_view data,
                                                 const AtomicWriteOptions& opts = {});

// Replaces the file whole (a reader sees the old or the new content),
// written first as ".<name>.cloud-<token>" beside it ("f" for a name that is
// empty or not UTF-8), with mode 0666 before the umask and nothing forced to
// disk; the new file takes the permission bits of `keep_mode_of` when that
// can be read. A failure is the system's text with its error number, and
// leaves the target as it was.
std::expected<void, Failure> write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                  const std::optional<std::filesystem::path>& keep_mode_of);

// ---- random tokens

// 32 lower-case hexadecimal characters, fresh for each call.
std::string new_random_token();

}  // namespace ondrel

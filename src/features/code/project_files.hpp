// The editor's view of a project folder: its real root, paths below it in
// one canonical form, an existing file resolved through links, and the file
// hash a save quotes as its base. Every look at the disk goes through the
// host-aware helpers, so the same rules hold here and on a host.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::code {

// The text that stands for a file that does not exist or cannot be read.
inline constexpr std::string_view kAbsent = "absent";

// The real path of the project folder, or "No project folder.", "The
// project folder is missing." or, for a host being reconnected, "offline:
// the host is reconnecting" with the code not_connected.
std::expected<std::string, Failure> check_project_dir(HostFileService& host_files, const HostArg& host,
                                                      std::string_view cwd);

// The path below `root` with "/" between parts and no ".", ".." or empty
// part. Purely lexical. "This file is outside the project." or "No file.".
std::expected<std::string, std::string> relative_project_path(std::string_view root, std::string_view path);

// Whether `path` is `root` or lies below it, compared part by part.
bool lies_below(std::string_view root, std::string_view path);

struct ProjectFile {
  std::string root;  // real project folder
  std::string real;  // real path of the file
  std::string rel;   // project-relative path
  StatRecord stat;
};
// An existing regular file of the project: "The file is gone.", "This file
// is outside the project.", "This is not a file." or a root sentence.
std::expected<ProjectFile, Failure> resolve_project_file(HostFileService& host_files, const HostArg& host,
                                                         std::string_view cwd, std::string_view path);

// 64-bit FNV-1a fed in pieces.
class Fnv1a {
 public:
  void add(std::string_view bytes);
  std::string hex() const;

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};
std::string fnv1a_hex(std::string_view bytes);

// On a host a file up to `kHostHashWhole` bytes is read in one answer (which
// the read cache may keep); a larger one is hashed `kHostHashPiece` bytes at a
// time, so no size is too large to hash, up to the size its first piece
// reports: bytes added while the hash runs are left out.
inline constexpr uint64_t kHostHashWhole = 64ull << 20;
inline constexpr uint64_t kHostHashPiece = 32ull << 20;

// The file's hash, read whole however large it is; the read's own sentence
// when it fails (with the system error's code here).
std::expected<std::string, Failure> hash_file(HostFileService& host_files, const HostArg& host,
                                              const std::string& path);
// The same on a host, with the sizes given.
std::expected<std::string, Failure> hash_host_file(HostFileService& host_files, const std::string& host,
                                                   const std::string& path, uint64_t whole, uint64_t piece);
// The hash, or "absent" when the file cannot be read for any reason.
std::string file_hash_or_absent(HostFileService& host_files, const HostArg& host, const std::string& path);

}  // namespace ondrel::code

// Handing a running keeper to a new build of the application: the keeper
// checks that the asker is the new build installed where it was started
// from, writes its state to an unlinked file and runs the new program in
// its own place; the resumed keeper reads that state back and serves on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace ondrel::keeper {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Remembers, once, the path of the application the keeper serves (its
// start path) and the moment it started.
void record_own_build();
// A regular file of this user (or root) that group and others cannot write.
std::optional<FileId> regular_file_id(const std::filesystem::path& path);
// Whether the process is the application's new build at our start path;
// the identity of its program file.
std::optional<FileId> check_new_build_peer(pid_t pid, const std::filesystem::path& data_dir);

struct HandoverValues {
  std::string id;
  pid_t keeper = 0;
  pid_t child = 0;
  uint64_t idle_secs = 0;
  std::optional<uint64_t> ino;
};
// Runs the new build in this process's place; returns only with the reason
// it could not.
Failure hand_over_to_new_build(const std::filesystem::path& folder, const std::string& key,
                               const HandoverValues& values, std::string_view ring, int listener, int master,
                               FileId checked, const std::atomic<bool>& stopping);
std::vector<std::string> handover_command(const std::string& start_path, const std::filesystem::path& folder,
                                          const std::string& key, int fd);
bool is_listening_socket(int fd);

// The resumed keeper (`keeper --resume <folder> <key> <fd>`): 2 when the
// hand-over could not be taken, 1 when the adopted session had to end.
int resume_main(const std::vector<std::string>& args);

}  // namespace ondrel::keeper

// Who is at the other end: process probes read from /proc, the connection
// to a keeper socket, the check of its peer, and lines whose every byte is
// proven to come from one process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "features/terminals/keeper/protocol.hpp"

namespace ondrel::keeper {

// Running: id of 2 or more, a signal 0 reaches it, not a zombie with its
// last thread.
bool process_alive(int64_t pid);
std::optional<pid_t> parent_pid(int64_t pid);

// The keeper program's file name; it stands beside the application.
inline constexpr const char* kKeeperProgram = "ondrel-keeper";
// `<folder of exe>/ondrel-keeper`.
std::string keeper_program_beside(const std::string& exe);
// A keeper program holds the application it serves open at this descriptor
// from its start, so that the application's file, wherever it is by now,
// stands for the keeper's own executable.
inline constexpr int kServedAppFd = 255;
// Opens `app` at kServedAppFd, closed on exec unless `across_exec` (the
// application's keeper mode hands it to the keeper program it runs).
bool hold_served_app(const std::string& app, bool across_exec);

// The executable a process runs, without a trailing " (deleted)": the
// program file, or for a keeper program the application file it holds.
std::optional<std::string> exe_path_of(int64_t pid);
// This process and `pid` run executables equal as paths (a keeper program
// beside our executable that holds no application, of an earlier build,
// counts as ours).
bool runs_same_exe(int64_t pid);
// They run executables of the same file name at different paths: another
// build of the application.
bool runs_other_build(int64_t pid);
bool path_missing(const std::optional<std::string>& path);
bool wait_process_gone(int64_t pid, std::chrono::milliseconds limit);
bool wait_gone_or_same_exe(int64_t pid, std::chrono::milliseconds limit);

// A close-on-exec Unix stream socket with credential passing, connected.
std::expected<UniqueFd, int> connect_keeper_socket(const std::filesystem::path& path);

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
// The connected peer's credentials, none when unusable.
std::optional<Peer> peer_credentials(int fd);
// Accepts only a peer of this user running this executable (and, when
// given, the expected process); else the refusal text.
std::expected<Peer, std::string> check_socket_peer(int fd, std::optional<pid_t> expected);

// One line (without "\n") within the time limit, every byte from `pid`,
// one byte per receive so nothing after it is taken.
std::expected<std::string, IoError> read_keeper_line(int fd, std::chrono::milliseconds limit, pid_t pid);

std::optional<KeeperMeta> read_keeper_meta(const std::filesystem::path& folder, std::string_view key);

// Sets or clears (zero) a socket's receive or send time-out.
void set_socket_timeout(int fd, int option, std::chrono::milliseconds limit);

}  // namespace ondrel::keeper

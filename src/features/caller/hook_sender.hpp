// Whether a hook post may speak for the session it names: only the
// session's own process, or one it started, posts for it on this computer;
// a post through a host's route must come over the SSH channel of the host
// the session runs on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// Where a live session runs: its process on this computer (none for a
// session on a host), the host, and the folder it was started in.
struct HookSessionPlace {
  std::optional<uint32_t> pid;
  std::optional<std::string> host;
  std::string folder;
};

struct HookSenderProbe {
  std::function<std::optional<HookSessionPlace>(std::string_view session)> session_place;
  // The host whose SSH channel this local process is.
  std::function<std::optional<std::string>(uint32_t pid)> host_of_channel_process;
  // The parent of a process (tests give their own tree).
  std::function<std::optional<uint32_t>(uint32_t pid)> parent_pid;
  std::filesystem::path proc = "/proc";
};

// A post that may speak for its session: the session's folder and the
// process that posted (none and empty for a post that names no session).
struct HookSender {
  std::string folder;
  std::optional<uint32_t> pid;
  std::optional<std::string> host;  // the session's host; none for this computer
};

// Why a post may not speak for its session: a sentence for the logbook, and
// the process that posted when it was found.
struct HookRefusal {
  std::string message;
  std::optional<uint32_t> pid;
};

// `peer_inode` is the inode of the post's client socket.
std::expected<HookSender, HookRefusal> check_hook_sender(std::string_view session, uint64_t peer_inode, bool host_route,
                                                         const HookSenderProbe& probe);

}  // namespace ondrel

// The application's side of the keepers: starting one for a new session,
// finding and proving the keeper of a kept session, asking an old build's
// keeper to hand over, and ending keepers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "features/terminals/keeper/protocol.hpp"

namespace ondrel::keeper {

struct NoKeeper {};
struct Verified {
  UniqueFd socket;
  KeeperMeta hello;
  std::string challenge;  // the keeper's 16 nonce bytes
};
struct OtherVersion {
  UniqueFd socket;
  pid_t pid = 0;
};
struct OtherBuild {
  UniqueFd socket;
  KeeperMeta meta;
  bool confirmed_session = false;  // the meta's child is the keeper's own
};
struct Refused {
  std::string text;
};
using KeeperConnection = std::variant<NoKeeper, Verified, OtherVersion, OtherBuild, Refused>;

KeeperConnection connect_keeper(const std::filesystem::path& folder, const std::string& key,
                                const std::optional<std::string>& session_id, uint32_t version, bool detach_foreign,
                                bool allow_handover);

struct Attached {
  UniqueFd socket;
  KeeperMeta hello;
  std::optional<size_t> replay_length;
};
using AttachOutcome = std::variant<Attached, NoKeeper, Refused>;
// The keeper's answer to our proof `mine`: none when it does not prove the
// keeper (not UTF-8, or not `mine` in lowercase hexadecimal before its first
// space); else the replay length after the space, when it is a decimal
// number (one "+" allowed) of at most 262,144.
std::optional<std::optional<size_t>> check_attach_reply(std::string_view line, std::string_view mine);
AttachOutcome attach_keeper(const std::filesystem::path& folder, const std::string& session_id);

struct StartedKeeper {
  UniqueFd socket;
  pid_t keeper = 0;
  KeeperMeta meta;
};
// The command line of a keeper, and the open program file it runs when one
// was checked (the first argument then only names it).
struct KeeperCommand {
  KeeperCommand(std::vector<std::string> args, int fd = -1) : argv(std::move(args)), program_fd(fd) {}  // NOLINT
  std::vector<std::string> argv;
  int program_fd = -1;
};
// The command of a keeper for the session key `key`; without a key, of a
// keeper that waits on its standard input for its session.
using CommandBuilder =
    std::function<KeeperCommand(const std::string& exe, const std::filesystem::path& folder, std::string_view key)>;
// `<executable> keeper <folder> <key>`, or `<executable> keeper --spare <folder>`.
KeeperCommand keeper_command(const std::string& exe, const std::filesystem::path& folder, std::string_view key = {});
// `<keeper program> --app <executable> <folder> <key>` (or `--spare
// <folder>`), run from the checked keeper program beside the executable,
// else the keeper mode.
KeeperCommand keeper_program_command(const std::string& exe, const std::filesystem::path& folder,
                                     std::string_view key = {});
// The session's keeper: the spare one when it waits for `folder` and `exe`
// (the next is then started), else one started now for the session's key,
// reached on its socket.
std::expected<StartedKeeper, Failure> start_keeper(const std::filesystem::path& folder, const Spec& spec,
                                                   const std::string& exe, const CommandBuilder& builder);

// From now on a keeper waits ahead of need, started in the background now
// and after each use: a new session's start then skips the keeper's own
// start. It holds no session and makes no file; it ends with the
// application (the end of its connection) or end_spare_keeper().
void keep_spare_keeper(const std::filesystem::path& folder, const std::string& exe, CommandBuilder builder);
void end_spare_keeper();
// The process of the spare keeper that waits now, if any.
std::optional<pid_t> spare_keeper_pid();

// Sends `stop`; the connection is then read out by a detached thread.
bool send_stop_frame(UniqueFd socket);
// Tells a keeper of another build that took this application for its new
// build to keep running: a hand-over frame of value 0, then the connection
// is drained (at most 5 s) and closed. False when the frame was not written.
bool send_keep_running(UniqueFd socket);

bool end_foreign_build_keeper(const std::filesystem::path& folder, const std::string& key, KeeperConnection outcome);
bool stop_keeper_session(const std::filesystem::path& folder, const std::string& session_id);

// True only while the session's keeper and its program both run; reads the
// files and the process table and connects to nothing.
bool keeper_alive_for_session(const std::filesystem::path& folder, std::string_view session_id);

// The folder made with its parents, then its mode set to 0700 (through a
// link too); another user's folder is refused.
std::expected<void, Failure> prepare_keeper_folder(const std::filesystem::path& folder);

}  // namespace ondrel::keeper

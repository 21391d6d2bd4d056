// The keeper process: the keeper program (or the application in its
// `keeper` mode when the program is missing), holding one
// session's pseudo-terminal, its program and the last 256 KiB of output,
// and serving the application over its Unix socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::keeper {

// The whole life of a keeper: 2 for bad arguments, 1 when the session could
// not be started (or a waiting keeper was let go unused), 0 once it has
// ended. `[--app <application>] <folder> <key>`, listening on <key>.sock
// for the application's start connection;
// `[--app <application>] --spare <folder>`, its standard input a connection
// to the application, where the session's start record comes; or
// `[--app <application>] --resume <folder> <key> <fd>`: the keeper program is
// told which application it serves, and holds that file open as its own
// executable; the application's own keeper mode serves itself.
int keeper_main(const std::vector<std::string>& args);

// How often a keeper looks whether its idle limit (seconds) has run out: a
// quarter of the limit, at least 100 ms and at most 60 s.
std::chrono::milliseconds idle_check_period(uint64_t idle_secs);
// Whether a session let go of `detached_for` ago has reached its idle limit;
// any limit counts whole, up to the largest ("keep it for ever").
bool idle_limit_reached(std::chrono::steady_clock::duration detached_for, uint64_t idle_secs);

// Exactly 16 characters, each 0-9, a-f or A-F.
bool is_hex_key(std::string_view key);

// Whether the process holds the write lock (flock) on the data folder's
// instance.lock: the running application does.
bool peer_holds_instance_lock(const std::filesystem::path& data_dir, pid_t pid);

// What a keeper takes a connecting process for.
enum class PeerClass { App, NewBuild, OtherBuild, Other };
struct Classified {
  PeerClass kind = PeerClass::Other;
  pid_t pid = 0;
  std::string text;  // why, for every class but App
};
Classified classify_keeper_peer(int fd, const std::filesystem::path& data_dir);

// Removes <key>.sock only while it is still the socket of that inode, and
// <key>.json only while it names this process as its keeper.
void remove_own_keeper_files(const std::filesystem::path& folder, std::string_view key, std::optional<uint64_t> ino);

// What the hand-over gives a resumed keeper to serve.
struct Resumed {
  int listener = -1;
  int master = -1;
  std::string id;
  pid_t child = -1;
  std::string ring;
  uint64_t idle_secs = 0;
  std::optional<uint64_t> ino;
};
// Serves an adopted session until it ends; the exit status.
int serve_resumed(const std::filesystem::path& folder, const std::string& key, Resumed r);

// Ends an adopted session: hangup, then kill, then the files.
void end_adopted_child(const std::filesystem::path& folder, std::string_view key, pid_t child,
                       std::optional<uint64_t> ino);

}  // namespace ondrel::keeper

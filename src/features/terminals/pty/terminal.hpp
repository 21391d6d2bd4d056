// Terminal sessions: starting a program in a pseudo-terminal that the
// application holds, its reader thread ("pty-output", "pty-exit"), its writer,
// resizing and ending. The table itself is `TerminalTable` in the app state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/fd.hpp"

namespace ondrel {

class AppHandle;
class TerminalService;

// What a start needs; the reader keeps a copy for the terminal's lifetime.
struct TerminalLaunch {
  std::vector<std::string> argv;  // program first
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // applied in order
  std::optional<std::string> host;
  // For a session on a host, the folder it works in there (`cwd` is this
  // computer's folder of its ssh client).
  std::string host_folder;
  uint16_t cols = 80, rows = 24;
  // A session that runs on a host and is only attached from here: called
  // when the ssh client ended with 255 (the link dropped), it answers the
  // argument list that attaches again, or why it could not.
  std::function<std::expected<std::vector<std::string>, std::string>()> reconnect;
  // With `reconnect`: why the host could not start the session, read from
  // the terminal's last output when the client ended with 86.
  std::function<std::optional<std::string>(std::string_view)> start_failure_reason;
};

// Inherited variables that a terminal's program must not see: every name
// beginning with "CLAUDE_" (but CLAUDE_CONFIG_DIR) and a few of our own.
bool is_stripped_terminal_var(std::string_view name);
// The application's environment minus the stripped variables, then the
// launch's pairs in order (a later pair of the same name wins).
std::vector<std::string> terminal_environment(const std::vector<std::pair<std::string, std::string>>& env);

// A program started in a new pseudo-terminal of at least 10 x 2: the master
// (close-on-exec) and the child, which leads a session of its own. The
// keeper process starts its session's program with it.
struct SpawnedTerminal {
  UniqueFd master;
  pid_t child = -1;
};
std::expected<SpawnedTerminal, Failure> spawn_session_terminal(const TerminalLaunch& launch);
// The same at another size than the launch names.
std::expected<SpawnedTerminal, Failure> open_app_pty(const TerminalLaunch& launch, uint16_t cols, uint16_t rows);
// Starts a program in a new pseudo-terminal at that size.
using TerminalSpawn =
    std::function<std::expected<SpawnedTerminal, Failure>(const TerminalLaunch& launch, uint16_t cols, uint16_t rows)>;

// Starts the program (ending an earlier terminal of the same id first) and
// answers its process id. Starts of one id run one at a time. The functions
// below that take a TerminalService keep what they track of the terminals
// (start locks, readers, hooks, noted sessions) in it.
std::expected<std::optional<uint32_t>, Failure> start_pty_session(TerminalService& terminals, TerminalTable& table,
                                                                  AppHandle& app, const std::string& id,
                                                                  TerminalLaunch launch);

// Takes the session out of the table and ends what it runs: HUP to its
// process group, then the child is killed and reaped. Answers its host.
std::optional<std::string> kill_pty_session(TerminalService& terminals, TerminalTable& table, std::string_view id);
// From now on a keeper waits ahead of the next local kept session's start
// (none without keepers).
void keep_spare_keeper(const TerminalTable& table);

// Lets go of every local kept terminal whose program runs, leaving it to its
// keeper (as a quit does): the next start of the id attaches it again with
// its output replayed. Answers how many were let go.
size_t release_kept_terminals(TerminalService& terminals, TerminalTable& table);
// Reader threads still running; each holds the app it was started with until
// it has seen its terminal's end, so the app's owner waits for none left.
size_t running_terminal_readers(const TerminalService& terminals);

// The write path of `write_pty`: the bytes are queued for the session's
// writer; the caller never waits for the program to read them.
std::expected<void, std::string> write_to_terminal(TerminalTable& table, std::string_view id, std::string_view bytes);

// Stores the size and resizes the pseudo-terminal (at least 10 x 2).
std::expected<void, Failure> resize_terminal(TerminalTable& table, std::string_view id, uint16_t cols, uint16_t rows);

// Output handed to the pages and not yet taken in, per terminal: beyond it
// the terminal's reader waits, and so does its program, as in a real terminal.
inline constexpr size_t kOutputInFlightMax = 4u << 20;

// One "pty-output" event with the bytes in Base64; `receipt` is called once
// the pages have taken it in.
void emit_pty_output(AppHandle& app, std::string_view id, std::string_view bytes, std::function<void()> receipt);

// The byte stream a page opens to read a terminal's output without events
// (AppHandle::stream_output): "pty/" and the session id. While a page reads
// it, the output goes there instead of "pty-output" events, and "pty-exit"
// follows once the page has been handed the last byte.
std::string pty_output_stream(std::string_view id);

// Told once a session's terminal has ended for good (its program exited or
// was ended), on the terminal's reader thread, with the session id and the
// host it ran on (none: this computer). A terminal that a newer start of
// the same id replaced is not told.
void set_terminal_ended_listener(
    TerminalService& terminals,
    std::function<void(const std::string& id, const std::optional<std::string>& host)> listener);

// The list of sessions the application ends when it exits. A later start of
// the same id takes it off the list.
void note_session_ended(TerminalService& terminals, std::string_view id);
// Ends every noted session (at exit); without a table the list is dropped.
void end_noted_sessions(TerminalService& terminals, TerminalTable* table);
// For tests: the noted ids, without taking them.
std::vector<std::string> noted_ended_sessions(const TerminalService& terminals);

// The bytes of the standard Base64 alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace ondrel

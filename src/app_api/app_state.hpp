// The application state: paths of the files written for agents, the loopback
// tokens and port, the data folder, the terminal table and the host file
// service. Built once by the set-up hook, shared by reference until exit;
// only `terminals` changes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ondrel {

class TerminalService;
class HostFileService;
namespace launch_plan {
class Contributors;
}  // namespace launch_plan

// The input side of a terminal. Implementations must not block the caller
// for long: a program that stops reading must not freeze the table's users.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Empty on success, else the reason.
  virtual std::string write(std::string_view bytes) = 0;
};

struct InAppSide {
  int master_fd = -1;  // the pseudo-terminal master (for resizes)
  pid_t child = -1;    // the child process (asked for its exit without waiting)
  InAppSide() = default;
  InAppSide(InAppSide&& o) noexcept;
  InAppSide& operator=(InAppSide&& o) noexcept;
  ~InAppSide();
};

struct KeeperSide {
  int socket_fd = -1;  // the connection to the keeper; closed with the entry
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  KeeperSide() = default;
  KeeperSide(KeeperSide&& o) noexcept;
  KeeperSide& operator=(KeeperSide&& o) noexcept;
  ~KeeperSide();
};

inline constexpr size_t kPendingInputMax = 65536;

struct TerminalSession {
  // Members are declared so that they are released in the order: side,
  // writer, host, pending input (reverse declaration order).
  std::string pending_input;
  std::string cwd;  // the folder the terminal was started in
  std::optional<std::string> host;
  std::string host_folder;  // the folder a host's session works in there
  std::unique_ptr<ByteSink> writer;
  std::variant<InAppSide, KeeperSide> side;
  std::optional<uint32_t> pid;
  uint64_t serial = 0;
  uint16_t cols = 80, rows = 24;
  bool down = false;
};

// The next value of the process-wide start counter.
uint64_t next_terminal_serial();

bool session_has_ended(const TerminalSession& s);

using SessionMap = std::map<std::string, TerminalSession, std::less<>>;

struct SharedSessions {
  std::mutex mu;
  SessionMap map;
  // The serial of the latest start of each id, so the end of a terminal
  // that a newer start replaced is not taken for the end of the new one.
  std::map<std::string, uint64_t, std::less<>> latest_start;
  // Kept terminals let go of while their keepers run on (the page that read
  // them was lost): their readers end without telling anyone.
  std::set<uint64_t> released;
};

struct KeeperLaunch {
  std::filesystem::path kept_dir;
  std::filesystem::path executable;
};

struct TerminalTable {
  std::optional<KeeperLaunch> keeper_launch;
  std::shared_ptr<SharedSessions> sessions = std::make_shared<SharedSessions>();
};

struct AppState {
  std::string hook_token;
  std::filesystem::path settings_path;
  std::filesystem::path queen_hooks_path;
  std::filesystem::path queen_mcp_path;
  std::filesystem::path queen_dir;
  std::filesystem::path workspace_path;
  std::filesystem::path data_dir;
  std::string agent_token;
  TerminalTable terminals;
  // What the terminals track beside the table; held by the application.
  TerminalService* terminal_service = nullptr;
  uint16_t hook_port = 0;
  // The host file service the handlers reach hosts through (set by the
  // set-up hook; a test sets its own).
  std::shared_ptr<HostFileService> host_files;
  // What the features add to a session's launch, one contributor per step
  // (filled by the set-up hook before any session starts; a test fills its
  // own).
  std::shared_ptr<const launch_plan::Contributors> launch_parts;

  // Paths derived from the data folder, tokens and port as the set-up hook
  // knows them; the set-up decides `terminals.keeper_launch` after.
  static AppState create(std::filesystem::path data_dir, std::string hook_token, std::string agent_token,
                         uint16_t hook_port);
};

// Lookups on the session table; none of them hands out references.
std::optional<uint32_t> lookup_session_entry(SharedSessions& sessions, std::string_view id);
std::optional<std::string> term_agent_lookup(SharedSessions& sessions, std::string_view id);
std::vector<std::pair<std::string, uint32_t>> list_session_ids(SharedSessions& sessions);

// A live session's process (none while unknown), host (none for this
// computer) and the folder it works in (on its host for a host's session;
// empty when not known).
struct SessionPlace {
  std::optional<uint32_t> pid;
  std::optional<std::string> host;
  std::string cwd;
};
std::optional<SessionPlace> lookup_session_place(SharedSessions& sessions, std::string_view id);

}  // namespace ondrel

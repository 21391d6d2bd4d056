// Agents of the bus as the interface shows them: records built from the
// companion's presence list or its registry file, each linked to the live
// session of this application that runs it, found through the process tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/bus/messages.hpp"
#include "features/session_lifecycle/process_list.hpp"

namespace ondrel::bus {

using ProcessTable = std::map<uint32_t, uint32_t>;     // pid to parent pid
using LiveSessions = std::map<uint32_t, std::string>;  // pid to session id

// A later pair with the same process id wins.
LiveSessions live_session_pid_map(const std::vector<std::pair<std::string, uint32_t>>& pairs);
// The session of the process itself or of one of its 15 nearest ancestors.
std::optional<std::string> match_session_by_pid(uint32_t pid, const ProcessTable& table, const LiveSessions& live);

Json agent_record_from_presence(const Json& entry, const std::optional<std::string>& session);

// Builds the records of one source, in order, and fills `sessions`. The
// process table is read through `table` at most once, when an entry needs it.
class AgentMatcher {
 public:
  AgentMatcher(const LiveSessions& live, ProcessTable (*read_table)() = lifecycle::read_process_parents)
      : live_(live), read_table_(read_table) {}
  Json from_presence(const Json& entry, AgentSessions& sessions);
  Json from_registry(const Json& entry, AgentSessions& sessions);
  const ProcessTable& table();

 private:
  const LiveSessions& live_;
  ProcessTable (*read_table_)();
  std::optional<ProcessTable> table_;
};

}  // namespace ondrel::bus

// Which agent program runs in a plain shell session: the processes below
// the session's shell, in the terminal's foreground, recognised by their
// command line (also when they run under an interpreter such as node).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace ondrel {

// A decimal number that fits 32 bits, with an optional leading "+".
std::optional<uint32_t> parse_process_id(std::string_view s);

// The first word (after leading white space, up to the next white space)
// and the rest after it; none when the text holds no word.
std::optional<std::pair<std::string_view, std::string_view>> split_first_word(std::string_view text);

// The agent id a command line names, or none. Agents started for the Agent
// Client Protocol belong to their driver and are not reported.
std::optional<std::string> agent_from_command_line(std::string_view command_line);

// The root and its descendants breadth-first, children in line order, each
// id once; no entry is taken once 4,096 ids are listed (the children of the
// last one taken all are). `table` holds one "pid ppid" line per process.
std::vector<uint32_t> parse_process_table(uint32_t root, std::string_view table);

// The first foreground process below `root` (nearest first) whose command
// line names an agent. `table` is the text of
// "ps -A -o pid=,ppid=,stat=,args=".
std::optional<std::string> detect_terminal_agent(uint32_t root, std::string_view table);

// This computer's process table, read whole (one snapshot, shared by its
// callers, reused for 1 s of `now`, the real clock when empty; empty when ps
// fails or takes longer than 5 s).
std::shared_ptr<const std::string> local_process_table(const SteadyNow& now = {});
// The agent in the foreground of a local session's terminal, from
// local_process_table.
std::optional<std::string> local_terminal_agent(uint32_t root, const SteadyNow& now = {});

// A host's process table over SSH (one snapshot per host reused for 3 s;
// empty when the run fails).
std::string host_process_table(const std::string& alias);

}  // namespace ondrel

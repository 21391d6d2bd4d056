// Single lines of the process-status program's output: "ps -axo
// pid=,ppid=,etime=" (a process, its parent and its age) and "ps -A -o
// pid=,ppid=" (a process and its parent). Words are split at Unicode white
// space; a number is an optional "+" and decimal digits that fit its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace ondrel {

struct ProcessAge {
  uint32_t pid = 0, ppid = 0;
  uint64_t elapsed = 0;  // seconds since the process started
  bool operator==(const ProcessAge&) const = default;
};

// The first three words: pid, ppid and the elapsed time
// [[days-]hours:]minutes:seconds (pieces not held to their usual ranges);
// none for a line of another form.
std::optional<ProcessAge> parse_process_age_line(std::string_view line);

// The first two words as (process, parent); none for a line of another form.
std::optional<std::pair<uint32_t, uint32_t>> parse_number_pair_line(std::string_view line);

}  // namespace ondrel

// Finding a program that works: the first of a list of candidates that
// passes a check, and this computer's Python 3, looked for once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// A program and the arguments that go before the caller's own.
struct ProgramCandidate {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ProgramCandidate&) const = default;
};

// A copy of the first candidate the check passes, in order; none when no one
// passes.
std::optional<ProgramCandidate> first_working_candidate(const std::vector<ProgramCandidate>& candidates,
                                                        const std::function<bool(const ProgramCandidate&)>& check);

// Whether the candidate runs as Python 3: it is run with its arguments, then
// "-c" and a line that exits 0 only on major version 3, with all three
// standard streams on the null device. A program that cannot start fails.
bool python3_version_check(const ProgramCandidate& candidate);

// "python3" when it passes the check; asked on first use and kept for the
// rest of the process (none stays none). Callers at once wait for the first.
const std::optional<ProgramCandidate>& python3_interpreter();

}  // namespace ondrel

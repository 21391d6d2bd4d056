#include "base/interpreter.hpp"

#include <chrono>

#include "base/process.hpp"

namespace ondrel {

std::optional<ProgramCandidate> first_working_candidate(const std::vector<ProgramCandidate>& candidates,
                                                        const std::function<bool(const ProgramCandidate&)>& check) {
  for (const auto& c : candidates)
    if (check(c)) return c;
  return std::nullopt;
}

bool python3_version_check(const ProgramCandidate& candidate) {
  std::vector<std::string> args = candidate.args;
  args.insert(args.end(), {"-c", "import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)"});
  process::RunOptions o;
  o.capture_stdout = o.capture_stderr = false;
  // A program that hangs is not a usable interpreter.
  o.time_limit = std::chrono::seconds(30);
  auto r = process::run(process::Command::argv(candidate.program, std::move(args)), o);
  return r && !r->timed_out && r->success();
}

const std::optional<ProgramCandidate>& python3_interpreter() {
  static const std::optional<ProgramCandidate> found = first_working_candidate({ProgramCandidate{"python3", {}}},
                                                                               python3_version_check);
  return found;
}

}  // namespace ondrel

/*
 * Tries candidate programs in order until one passes its check, and remembers the outcome.
 * ProgramFinder::get runs first_working_candidate with a wrapper that also notes a time-out, which
 * separates a final answer from one worth asking again. python3_interpreter joins this to the
 * version check in one finder shared by the process.
 */
#include "base/interpreter.hpp"

#include "base/process.hpp"

namespace ondrel {

std::optional<ProgramCandidate> first_working_candidate(const std::vector<ProgramCandidate>& candidates,
                                                        const std::function<bool(const ProgramCandidate&)>& check) {
  for (const auto& c : candidates)
    if (check(c)) return c;
  return std::nullopt;
}

CandidateCheck python3_version_check(const ProgramCandidate& candidate) {
  std::vector<std::string> args = candidate.args;
  args.insert(args.end(), {"-c", "import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)"});
  process::RunOptions o;
  o.capture_stdout = o.capture_stderr = false;
  o.time_limit = kVersionCheckLimit;
  auto r = process::run(process::Command::argv(candidate.program, std::move(args)), o);
  // Told apart before success is looked at, because get keeps a failure for good but not a
  // time-out.
  if (r && r->timed_out) return CandidateCheck::timed_out;
  return r && r->success() ? CandidateCheck::passed : CandidateCheck::failed;
}

ProgramFinder::ProgramFinder(std::vector<ProgramCandidate> candidates, Check check, std::string none_found)
    : candidates_(std::move(candidates)), check_(std::move(check)), none_found_(std::move(none_found)) {}

std::expected<ProgramCandidate, std::string> ProgramFinder::get() {
  // Held while the checks run, so a waiting caller finds kept_ filled instead of starting the same
  // programs again.
  std::lock_guard lock(mutex_);
  if (kept_) return *kept_;
  const ProgramCandidate* late = nullptr;
  auto found = first_working_candidate(candidates_, [&](const ProgramCandidate& c) {
    CandidateCheck said = check_(c);
    // Only the first late candidate is named, and a later one that passes still wins. The pointer
    // stays good because it refers into candidates_.
    if (said == CandidateCheck::timed_out && !late) late = &c;
    return said == CandidateCheck::passed;
  });
  if (found) return *(kept_ = *found);
  if (late) {
    // A check that was stopped says nothing about the program: ask again.
    std::string name = late->program;
    for (const auto& a : late->args) name += " " + a;
    return std::unexpected(name + " did not finish its version check within " +
                           std::to_string(kVersionCheckLimit.count()) + " s");
  }
  return *(kept_ = std::unexpected(none_found_));
}

std::expected<ProgramCandidate, std::string> python3_interpreter() {
  static ProgramFinder finder({ProgramCandidate{"python3", {}}}, python3_version_check,
                              "no Python 3 found (python3; on Windows py -3, python)");
  return finder.get();
}

}  // namespace ondrel

// Finding a program that works: the first of a list of candidates that
// passes a check, and this computer's Python 3, looked for once per process.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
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

// How a candidate's check ended.
enum class CandidateCheck { passed, failed, timed_out };

inline constexpr std::chrono::seconds kVersionCheckLimit{30};

// Whether the candidate runs as Python 3: it is run with its arguments, then
// "-c" and a line that exits 0 only on major version 3, with all three
// standard streams on the null device. A program that cannot start fails;
// one still running after kVersionCheckLimit is stopped and timed_out.
CandidateCheck python3_version_check(const ProgramCandidate& candidate);

// The first candidate whose check passes, looked for on first use. A found
// program and a plain "none" (every check failed) are kept for the life of
// the finder; when a check ran past its limit and none passed, the answer is
// the sentence saying so and the next call looks again. Callers at once wait
// for the one looking.
class ProgramFinder {
 public:
  using Check = std::function<CandidateCheck(const ProgramCandidate&)>;
  ProgramFinder(std::vector<ProgramCandidate> candidates, Check check, std::string none_found);
  std::expected<ProgramCandidate, std::string> get();

 private:
  std::vector<ProgramCandidate> candidates_;
  Check check_;
  std::string none_found_;
  std::mutex mutex_;
  std::optional<std::expected<ProgramCandidate, std::string>> kept_;
};

// "python3" when it passes the check; else "no Python 3 found (…)", or
// "python3 did not finish its version check within 30 s" (not kept).
std::expected<ProgramCandidate, std::string> python3_interpreter();

}  // namespace ondrel

// Running a program that takes one text on standard input and may wait on a
// person or the network (a credential helper, curl): the run is bounded, and
// when it times out the program's whole process group is killed so nothing
// it started is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "base/process.hpp"

namespace ondrel::git {

struct ChildFinished {
  std::string out;
  bool out_cut = false;  // standard output passed the cap: `out` is only its start
  bool success = false;  // exited normally with status 0
  std::string err;
};
struct ChildTimedOut {};
struct ChildFailed {
  std::string text;  // the error's own wording
};
using ChildRun = std::variant<ChildFinished, ChildTimedOut, ChildFailed>;

// Bytes kept of each output stream; the rest is read and dropped.
inline constexpr std::size_t kChildOutputCap = 8u << 20;

// Starts `cmd` in a process group of its own, writes `input` to its
// standard input and collects both outputs. Past `limit` (measured from the
// start) the group is killed and the answer is ChildTimedOut. Blocking.
ChildRun run_with_input(const process::Command& cmd, std::string input, std::chrono::seconds limit,
                        std::size_t output_cap = kChildOutputCap);

// Kills the child and everything in its process group, then reaps it.
void kill_child_group(process::Child& child);

}  // namespace ondrel::git

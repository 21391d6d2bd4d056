// What moving a session between this computer and a host reads and answers:
// the side runner that runs one script on either side, one copy's git state,
// transcript requests and plans, and the answers of the preflight and the
// move.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_read.hpp"
#include "features/remote/runner.hpp"
#include "records/record.hpp"
#include "records/session_requests.hpp"

namespace ondrel::move {

// Runs one script on one side (this computer or a host) with optional
// standard input and a time limit; `streamed` runs one whose input comes
// from a descriptor and whose output goes to one, in pieces (a side
// without a streaming road reads the input whole and writes the output
// after the run).
struct SideRunner {
  using Run = std::function<ShellRun(const std::string& script, std::optional<std::string> input, Limit limit)>;
  using Stream = std::function<ShellRun(const std::string& script, const StreamEnds& io, Limit limit)>;
  Run run;
  Stream stream;

  SideRunner() = default;
  SideRunner(Run r, Stream s = {}) : run(std::move(r)), stream(std::move(s)) {}
  template <class F>
    requires std::is_invocable_r_v<ShellRun, F, const std::string&, std::optional<std::string>, Limit>
  SideRunner(F f) : run(std::move(f)) {}

  ShellRun operator()(const std::string& script, std::optional<std::string> input, Limit limit) const {
    return run(script, std::move(input), limit);
  }
  ShellRun streamed(const std::string& script, const StreamEnds& io, Limit limit) const;
};

SideRunner local_side();
SideRunner host_side(std::string alias);
// A side that runs its scripts with plain bash after `prelude`, fed or
// streamed, its output kept whole: with it a second home folder stands for
// a host (benchmarks, tests).
SideRunner bash_side(std::string prelude);

// One side of a move: its runner, its folder and its name in sentences
// ("this computer", "the host", "the Host").
struct Side {
  SideRunner run;
  std::string folder;
  std::string name;
};

// One copy of a folder as the copy-state script reports it.
struct CopyState {
  std::string top;
  std::string prefix;
  std::vector<std::string> untracked;
  std::vector<std::string> nm;
  std::vector<std::string> busy;
  std::optional<std::string> branch, head, htree, itree, wtree;
};

enum class CopyKind { missing, norepo, repo };
struct CopyRead {
  CopyKind kind = CopyKind::missing;
  CopyState state;
};

// What comparing the two copies found.
struct Comparison {
  enum Kind { not_repo, blocked, both } kind = not_repo;
  std::string sentence;  // when blocked
  CopyState src, dst;
  std::vector<std::string> left_out;
};

// A transcript to bring along, as the interface names it.
// A transcript carried along: the shared request record, read as the
// record reader reads it (an object, or an array of its three texts).
using TranscriptRequest = Tx;

struct TranscriptPlan {
  enum Kind { none, equal, fresh, append, conflict } kind = none;
  uint64_t from = 0;   // append: bytes the destination already holds
  uint64_t bytes = 0;  // fresh, append: bytes to send
  uint64_t there = 0;  // conflict: the destination's size
  uint64_t here = 0;   // conflict: the source's size
};
// A plan as answers write it: "plan" ("none", "equal", "new", "append" or
// "conflict") and the sizes that kind names; a move's plans lead with the
// conversation and its host folder.
struct WrittenPlan {
  std::optional<std::string> claude_id, rcwd;
  std::string plan;
  std::optional<uint64_t> from, bytes, there, here;

  static constexpr std::string_view record_name = "TranscriptPlan";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using W = WrittenPlan;
    return std::tuple{field("claude_id", &W::claude_id, Omit::when_none),
                      field("rcwd", &W::rcwd, Omit::when_none),
                      required("plan", &W::plan),
                      field("from", &W::from, Omit::when_none),
                      field("bytes", &W::bytes, Omit::when_none),
                      field("there", &W::there, Omit::when_none),
                      field("here", &W::here, Omit::when_none)};
  }
};
WrittenPlan written_plan(const TranscriptPlan& p);
// The plan's own keys from "plan" on.
Json plan_json(const TranscriptPlan& p);

struct MovePreflight {
  std::string home, rcwd, top;
  bool repo = false;
  std::optional<std::string> branch;
  bool behind = false;
  std::vector<std::string> changed;
  uint64_t changed_total = 0;
  std::vector<std::string> stays, secrets;
  bool same = false;
  Json transcripts = Json::array();  // the written plans
  std::optional<std::string> blocked;

  static constexpr std::string_view record_name = "MovePreflight";
  static constexpr std::size_t array_min = 13;
  static constexpr auto fields() {
    using P = MovePreflight;
    return std::tuple{required("home", &P::home),       required("rcwd", &P::rcwd),
                      required("top", &P::top),         required("repo", &P::repo),
                      required("branch", &P::branch),   required("behind", &P::behind),
                      required("changed", &P::changed), required("changed_total", &P::changed_total),
                      required("stays", &P::stays),     required("secrets", &P::secrets),
                      required("same", &P::same),       required("transcripts", &P::transcripts),
                      required("blocked", &P::blocked)};
  }
};
Json to_json(const MovePreflight& p);

struct MoveResult {
  std::string home, rcwd;
  bool pushed = false;
  bool fast_forward = false;
  bool applied = false;
  uint64_t transcript_bytes = 0;
  std::string fingerprint;

  static constexpr std::string_view record_name = "MoveResult";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using R = MoveResult;
    return std::tuple{required("home", &R::home),
                      required("rcwd", &R::rcwd),
                      required("pushed", &R::pushed),
                      required("fast_forward", &R::fast_forward),
                      required("applied", &R::applied),
                      required("transcript_bytes", &R::transcript_bytes),
                      required("fingerprint", &R::fingerprint)};
  }
};
Json to_json(const MoveResult& r);

// Time limits of the move's steps, in seconds.
inline constexpr int kSmallCheck = 20;
inline constexpr int kCommitTest = 30;
inline constexpr int kIgnoreTest = 60;
inline constexpr int kStateRead = 120;
inline constexpr int kFetchPush = 300;
inline constexpr int kApply = 600;

inline Limit seconds(int n) { return std::chrono::seconds(n); }

// The text in single quotes, an inner ' written as '\''.
std::string q(std::string_view s);
// The first line of the text that is not blank, trimmed; "" when none.
std::string first_line_of(std::string_view text);
// " (<line>)" for a non-empty line, else "".
std::string in_parens(std::string_view line);
// The first letter in upper case.
std::string capitalised(std::string_view s);
// Non-empty pieces of a NUL-separated listing.
std::vector<std::string> split_nul(std::string_view s);
// Words split at ASCII white space.
std::vector<std::string_view> split_ws(std::string_view s);
// Sorted by byte value, each once.
void sort_unique(std::vector<std::string>& v);
// An unsigned decimal number, an optional leading "+" allowed; the whole
// text must be the number.
std::optional<uint64_t> read_unsigned(std::string_view s);

}  // namespace ondrel::move

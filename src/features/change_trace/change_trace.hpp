// Change traces: two git notes the companion tool attaches to a finished
// change's head commit, the change envelope (refs/notes/eccp) and the
// acceptance attestation (refs/notes/eccp-attest). They are fetched from the
// branch's remote into refs/notes/remotes/<remote>/ and handed to the page as
// text; the page parses and checks them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::change_trace {

inline constexpr uint64_t kMaxNoteBytes = 524288;
inline constexpr std::string_view kEnvelopeRef = "refs/notes/eccp";
inline constexpr std::string_view kAttestRef = "refs/notes/eccp-attest";
inline constexpr std::string_view kUnsupported =
    "This Ondrel version has no change trace yet. It comes with a Ondrel update.";

struct Change {
  std::string root;    // the repository's top folder
  std::string commit;  // the resolved head, or "" when unresolved
  std::string branch;  // trimmed, possibly ""
};

// The branch and head rules; on success the trimmed values.
std::expected<std::pair<std::string, std::string>, std::string> check_change_names(std::string_view branch,
                                                                                   std::string_view head);
// Finds the repository and the head commit (remote-tracking branch of origin
// before the local one). An unresolved change has an empty commit.
std::expected<Change, std::string> resolve_change(const std::string& cwd, std::string_view branch,
                                                  std::string_view head);
// The branch's configured remote, else "origin", when it exists.
std::optional<std::string> choose_remote(const std::string& root, const std::string& branch);
// The note of `commit` under the ref or its remote copy; none when there is
// none; an error sentence when it cannot be read or is too large.
std::expected<std::optional<std::string>, std::string> read_note(const std::string& root, std::string_view ref,
                                                                 const std::optional<std::string>& remote,
                                                                 const std::string& commit);

// The wait before the next fetch after `failures` consecutive failures.
std::chrono::seconds fetch_wait(uint32_t failures);

// What the commands need from outside, replaceable in tests.
struct Seams {
  std::function<bool()> offered;
  std::function<std::chrono::steady_clock::time_point()> now;
};
Seams& seams();
void reset_fetch_states_for_tests();
// How many fetches ran (for tests).
uint64_t fetch_count();

bool change_trace_offered();
bool change_trace_present(const std::string& cwd, std::string_view branch, std::string_view head);
// The change's head commit and its two notes (none where a note is missing;
// no head when the change has no commit here).
struct ChangeTraced {
  Always<true> ok;
  std::optional<std::string> head;
  std::optional<std::string> envelope;
  std::optional<std::string> attestation;

  static constexpr std::string_view record_name = "ChangeTraced";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("ok", &ChangeTraced::ok), required("head", &ChangeTraced::head),
                      required("envelope", &ChangeTraced::envelope),
                      required("attestation", &ChangeTraced::attestation)};
  }
};
// Why the trace could not be read; `code` "unsupported" when this computer
// cannot read traces at all.
struct ChangeTraceFailed {
  Always<false> ok;
  std::optional<std::string> code;
  std::string error;

  static constexpr std::string_view record_name = "ChangeTraceFailed";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("ok", &ChangeTraceFailed::ok), field("code", &ChangeTraceFailed::code, Omit::when_none),
                      required("error", &ChangeTraceFailed::error)};
  }
};
using ChangeTrace = std::variant<ChangeTraced, ChangeTraceFailed>;

ChangeTrace trace_of_change(const std::string& cwd, std::string_view branch, std::string_view head);
// The same as JSON.
Json change_trace(const std::string& cwd, std::string_view branch, std::string_view head);

}  // namespace ondrel::change_trace

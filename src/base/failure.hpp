// A failure: the sentence the person reads and, where a caller must branch
// on what went wrong, a code beside it. Callers (the page above all) branch on
// the code, never on the sentence's words.
//
// A plain std::string or string literal converts to a failure without a code,
// so an expected<T, std::string> converts to an expected<T, Failure>: code
// moves to Failure one function at a time.
//
// TRY(expr) takes the value out of an expected, or returns its error from the
// enclosing function (which returns an expected whose error type the error
// converts to); see the macro below.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ondrel {

// The codes the page and other callers branch on. Add one only where a caller
// branches on it; the names (code_name) cross the bridge and must not change.
enum class ErrorCode : unsigned char {
  none,                // no code: the sentence is all there is
  invalid_argument,    // the request itself is wrong; the sentence says how
  not_installed,       // a program it needs is not on this computer or host
  unsupported,         // this build, program or host cannot do it
  unavailable,         // a service or program did not answer or refused for now
  needs_login,         // a sign-in is missing or was refused
  rate_limited,        // a service asked to wait before the next request
  instance_limit,      // no more of these may run at once
  not_connected,       // the computer or host is not reached
  signature_required,  // the request must be signed first
  no_folder,           // the folder it names is not there
  cancelled,           // stopped before it finished (a session closed while it started)
  // The git feature's request and push steps:
  no_remote,         // the repository has no remote a request or push can go to
  rejected,          // the remote refused the push
  already_exists,    // one is open or present already
  nothing_to_do,     // nothing to send: no commits, no changes
  upstream_differs,  // the branch tracks a branch of another name
  identity_unknown,  // git knows no name or e-mail address for commits
  helper_busy,       // the sign-in helper is still answering an earlier request
  helper_silent,     // the sign-in helper did not answer in time
  insecure_remote,   // the remote is reached over plain http
  no_base,           // the remote's default branch is not known: name the base branch
  bad_base,          // the base branch name cannot be used
  // What the system said when a file, socket or program failed (errno_code):
  permission_denied,  // the system did not allow it
  refused,            // nothing took the connection
  timed_out,          // no answer in time
  unreachable,        // the network or the host's name could not be reached
  not_answering,      // the other end dropped the link
  missing,            // a file or folder it needs is not there
  unknown_command,    // this build has no command of that name
  session_gone,       // the session is not running where it was (on its host)
  busy,               // it is still doing the last request (or a program file is being written): ask again soon
  changed,            // what it acts on changed since it was read: look again first
  damaged,            // a file it reads is not in the form it should be
  held,               // another session still runs in the worktree it needs
  slow,               // the host is reached but did not answer in time (it still counts as reached)
  not_a_file,         // the path holds a folder or something else than a file
  too_large,          // the file is over the size it may be read at
  stale,              // what it read is too old to be shown as current
};

// The code of a system error number (EACCES is permission_denied, ...);
// none for the numbers the page has no sentence of its own for.
ErrorCode errno_code(int err);

// The code's name as the page reads it ("not_installed"); empty for none.
std::string_view code_name(ErrorCode code);

struct Failure {
  ErrorCode code = ErrorCode::none;
  std::string sentence;

  Failure() = default;
  Failure(std::string s) : sentence(std::move(s)) {}  // NOLINT: a sentence is a failure without a code
  Failure(const char* s) : sentence(s) {}             // NOLINT
  Failure(std::string_view s) : sentence(s) {}        // NOLINT
  Failure(ErrorCode c, std::string s) : code(c), sentence(std::move(s)) {}

  // The same failure with `lead` before its sentence ("git: " + the
  // system's text), the code kept.
  Failure prefixed(std::string_view lead) const& { return {code, std::string(lead) + sentence}; }
  // The same failure told in another sentence (one that quotes this one),
  // the code kept.
  Failure reworded(std::string other) const& { return {code, std::move(other)}; }

  // A failure is not compared with a sentence: branch on its code, or read
  // `sentence` where the words themselves are meant (a test's expectation).
  friend bool operator==(const Failure&, const char*) = delete;
  friend bool operator==(const Failure&, const std::string&) = delete;
  friend bool operator==(const Failure&, std::string_view) = delete;
  friend bool operator==(const Failure& a, const Failure& b) { return a.code == b.code && a.sentence == b.sentence; }
};

// An answer's code field for a failure: its own code's name, else
// `fallback` for a failure without one.
inline std::string_view code_or(const Failure& f, std::string_view fallback) {
  return f.code == ErrorCode::none ? fallback : code_name(f.code);
}

// A sentence about a system error, with the error number's code beside it.
Failure system_failure(int err, std::string sentence);

// The system's text for an error and its number: "Permission denied (os
// error 13)".
std::string os_error_text(int err);

// The same about the folder a request names: that folder not being there
// (ENOENT, ENOTDIR) is no_folder.
Failure folder_failure(int err, std::string sentence);

// For test output: the sentence, with the code in brackets before it.
std::ostream& operator<<(std::ostream& os, const Failure& f);

// The result with its failure's sentence alone, for a caller whose own
// errors are still plain sentences.
template <class T>
std::expected<T, std::string> sentence_only(std::expected<T, Failure> r) {
  if (!r) return std::unexpected(std::move(r.error().sentence));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace ondrel

// TRY(expr): the value of `expr`, an expected (a void one gives nothing);
// when it holds an error, the enclosing function returns that error. In the
// manner of
//
//   std::expected<Json, Failure> load(const std::string& path) {
//     std::string text = TRY(read_file(path));
//     TRY(check(text));
//     return parse(text);
//   }
//
// A GNU statement expression: it needs g++ or clang.
#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& ondrel_try_result_ = (expr);                              \
    if (!ondrel_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(ondrel_try_result_).error()); \
    *std::move(ondrel_try_result_);                                  \
  })

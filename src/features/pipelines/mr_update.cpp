/*
 * Brings a request's branch up to date through a chain of child processes run one after another.
 * mr_update checks its arguments, fetches, confirms that origin still has the expected commit and
 * adds a worktree; merge_and_push then merges, has regenerate commit derived changes, and pushes.
 * Programs run through run_with_limit, whose result separates a run without a usable answer from
 * one that ended with a bad exit code. Inside the worktree a step yields either a finished outcome
 * or a bare error text, which classify_failure sorts into Retry or Failed. Cleanup follows
 * whatever the outcome was.
 */
#include "features/pipelines/mr_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/files.hpp"
#include "base/interpreter.hpp"
#include "base/login_env.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/hostfs/host_files.hpp"

namespace ondrel::pipelines {

namespace fs = std::filesystem;

namespace {

// Relative to the worktree: it serves both for the existence check and as the script argument of a
// run whose working folder is the worktree.
constexpr std::string_view kDerivations = "scripts/derivations.py";

// A program that ran to its end, whatever its exit code. The error side of RunResult is for runs
// with no usable answer (not started, too slow, too much output), so callers test the result first
// and ok() second.
struct Ran {
  int code = -1;
  std::string out, err;
  bool ok() const { return code == 0; }
};
using RunResult = std::expected<Ran, std::string>;

// Trimming drops the newline git prints after a value, so that a commit id can be compared
// directly with another string.
std::string trimmed(std::string_view bytes) { return std::string(text::trim(process::utf8_lossy(bytes))); }

// Runs one program in the folder with the login shell's environment and a time limit. A non-zero
// exit is still a value here, not an error.
RunResult run_with_limit(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
                         int limit_seconds) {
  process::Command cmd = process::Command::argv(program, args);
  // The login environment's git locations would point every run at another
  // repository: they go whether the application or the login shell set them.
  static constexpr std::array<std::string_view, 5> kGitPlaces = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                                                 "GIT_CONFIG", "GIT_CONFIG_PARAMETERS"};
  const auto is_git_place = [](std::string_view k) { return std::ranges::find(kGitPlaces, k) != kGitPlaces.end(); };
  if (auto login = login_shell_env())
    for (const auto& [k, v] : *login)
      if (!is_git_place(k)) cmd.set_env.emplace_back(k, v);
  for (std::string_view v : kGitPlaces) cmd.unset_env.emplace_back(v);
  cmd.cwd = folder;
  // Nobody can answer a prompt or use an editor here, so both are switched off; "true" as the
  // editor ends at once with success. LC_ALL=C keeps git's messages untranslated, which the word
  // matching in merge_and_push and classify_failure depends on.
  for (auto [k, v] : {std::pair{"GIT_TERMINAL_PROMPT", "0"},
                      {"GIT_OPTIONAL_LOCKS", "0"},
                      {"GIT_EDITOR", "true"},
                      {"GIT_MERGE_AUTOEDIT", "no"},
                      {"LC_ALL", "C"}})
    cmd.set_env.emplace_back(k, v);
  // Finds the word that names the run in messages. For git, options and key=value settings are
  // skipped: "-c core.fsmonitor=false -c core.hooksPath=/dev/null fetch" gives "fetch". Other
  // programs are named by their first argument.
  std::string word;
  for (const auto& a : args) {
    if (program == "git" && (a.starts_with("-") || a.find('=') != std::string::npos)) continue;
    word = a;
    break;
  }
  // The wording matters: classify_failure turns "did not answer" into a Retry, and regenerate
  // looks for this exact ending.
  const std::string late = program + " " + word + " did not answer in time";
  process::RunOptions opts;
  opts.time_limit = std::chrono::seconds(limit_seconds);
  // The outputs are read to their ends, also while something the program
  // started holds them after it ended, but never past its limit; what is
  // still running of its process group then is killed with it.
  opts.drain_after_exit = *opts.time_limit;
  opts.end_group_when_cut = true;
  // 64 << 20 is 67,108,864 bytes, or 64 MiB. An output beyond it becomes an error below instead of
  // a shortened answer.
  opts.output_cap = 64u << 20;
  // Taken before the spawn, so that the time spent on starting the program is measured too.
  const auto start = std::chrono::steady_clock::now();
  auto child = process::spawn_for(cmd, opts);
  if (!child) return std::unexpected(program + ": " + child.error().sentence);
  // A child nobody can ask about any more is as good as one that hangs.
  auto r = process::run_started(std::move(*child), opts, start);
  if (!r || r->timed_out || r->cut) return std::unexpected(late);
  // An output past what is kept is no answer to read a result from.
  if (r->out_truncated || r->err_truncated)
    return std::unexpected(program + " " + word + " wrote more than can be read");
  // A program ended by a signal has no exit code; -1 keeps ok() false for it.
  return Ran{r->status.exited ? r->status.code : -1, trimmed(r->out), trimmed(r->err)};
}

// Writes the text over the file itself, so that it keeps its mode and no
// other name in the worktree is touched; a link is not followed. The error
// number of a failure, or 0.
int write_over(const fs::path& path, std::string_view bytes) {
  // Without O_CREAT a missing file is an error instead of a new file. O_TRUNC empties the file at
  // once, so a later write failure leaves it incomplete.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop drops what was taken and goes on with the
    // rest. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close can overwrite it. A write that returns 0 sets no errno, so EIO
      // stands in and the caller does not read 0 as success.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return e;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  return ::close(fd) == 0 ? 0 : errno;
}

// The settings go to the front because git reads -c only before the subcommand. With the hooks
// path at /dev/null git finds no hooks to run, and each command has 120 seconds.
RunResult run_git(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"});
  return run_with_limit(folder, "git", args, 120);
}

// The last non-blank line, where a Python traceback puts its exception. Unlike first_line it gives
// an empty text when there is none, which lets regenerate go on from the error output to the
// normal output.
std::string last_line(std::string_view t) {
  std::string_view best;
  size_t start = 0;
  // start may equal the size, after a final newline or for empty text; find then returns npos and
  // the loop ends.
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line = text::trim(t.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (!line.empty()) best = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return text::first_chars(best, 300);
}

// Upper case is refused because the value is compared byte for byte with rev-parse output, which
// git prints in lower case.
bool lower_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A step of the merge that ends with a bare error text.
using Step = std::variant<std::monostate, UpdateOutcome, std::string>;

// Runs the project's script on the merged tree and commits what it changed as a second commit. An
// empty Step means carry on, both when there is no script and when nothing changed. The caller
// passes the branch's head from before the merge as since.
Step regenerate(const std::string& wt, const std::string& since, const std::vector<std::string>& opts,
                const std::string& message) {
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // having no script.
  if (!fs::is_regular_file(fs::path(wt) / kDerivations, ec)) return std::monostate{};
  const std::string lead = std::string(kDerivations) + " regenerate failed";
  const auto py = python3_interpreter();
  // This is a finished Failed, so classify_failure does not see it. That also holds for a time-out
  // of the script below, which is therefore not retried although its text says "did not answer".
  if (!py) return UpdateOutcome{Failed{lead + " after the merge, nothing pushed: " + py.error()}};
  std::vector<std::string> args = py->args;
  args.insert(args.end(), {std::string(kDerivations), "regenerate", "--since", since});
  auto r = run_with_limit(wt, py->program, args, 420);
  if (!r) {
    // run_with_limit names the run by its first argument, which may be one of the interpreter's
    // own, so the message is rebuilt to name the script.
    std::string e = r.error();
    if (e.ends_with(" did not answer in time"))
      e = py->program + " " + std::string(kDerivations) + " did not answer in time";
    return UpdateOutcome{Failed{lead + " after the merge, nothing pushed: " + e}};
  }
  if (!r->ok()) {
    std::string said = last_line(r->err);
    if (said.empty()) said = last_line(r->out);
    if (said.empty()) said = "no output";
    return UpdateOutcome{
        Failed{lead + " (exit " + std::to_string(r->code) + ") after the merge, nothing pushed: " + said}};
  }
  // --update stages changes and deletions of tracked files only; a new file the script leaves
  // behind does not enter the commit.
  auto add = run_git(wt, {"add", "--update"});
  if (!add) return add.error();
  if (!add->ok()) return "add: " + first_line(add->err);
  // With --quiet the exit code is the answer: 0 means the index equals HEAD, and committing then
  // would fail for lack of changes.
  auto same = run_git(wt, {"diff", "--cached", "--quiet"});
  if (!same) return same.error();
  if (same->ok()) return std::monostate{};
  // opts holds -c pairs, so it has to come before the word "commit".
  std::vector<std::string> commit = opts;
  for (const char* a : {"commit", "--quiet", "--no-verify", "-m"}) commit.push_back(a);
  commit.push_back(message);
  auto c = run_git(wt, commit);
  if (!c) return c.error();
  if (!c->ok()) return "commit: " + first_line(c->err);
  return std::monostate{};
}

// Works in a detached worktree that stands at sha. A returned text is a failure still to be
// classified; outcomes such as Conflict or Pushed are final.
Step merge_and_push(const std::string& wt, const std::string& branch, const std::string& target,
                    const std::string& sha) {
  std::vector<std::string> opts;
  // Each key is looked up separately, so a configured identity is kept and only the missing half
  // is filled in. With a user.name but no user.email, only the address falls back to kUpkeepEmail.
  for (auto [key, fallback] : {std::pair{"user.name", kUpkeepName}, {"user.email", kUpkeepEmail}}) {
    auto r = run_git(wt, {"config", "--get", key});
    if (!r || !r->ok() || r->out.empty()) {
      opts.push_back("-c");
      opts.push_back(std::string(key) + "=" + std::string(fallback));
    }
  }
  // A configured diff3 style would add "|||||||" sections, which union_test_list refuses. Signing
  // is off because a key could wait for a passphrase.
  for (const char* o : {"-c", "merge.conflictStyle=merge", "-c", "commit.gpgSign=false"}) opts.push_back(o);
  std::string t = "origin/" + target;
  std::vector<std::string> merge = opts;
  // --no-ff records a merge commit even where git could just move the branch forward. If the
  // branch already contains the target, git succeeds without a new commit and the steps below
  // still run.
  for (const char* a : {"merge", "--no-ff", "--no-edit", "-m"}) merge.push_back(a);
  merge.push_back("Merge " + t + " into " + branch + " (Ondrel: keep accepted work up to date)");
  // The full ref name keeps a local branch or tag called "origin/..." from being taken instead.
  merge.push_back("refs/remotes/origin/" + target);
  auto m = run_git(wt, merge);
  if (!m) return m.error();
  std::vector<std::string> resolved;
  if (!m->ok()) {
    // The filter U lists unmerged paths. -z ends names with a NUL and leaves them unquoted, so
    // names with blanks or non-ASCII letters arrive as they are on disk.
    auto d = run_git(wt, {"diff", "--name-only", "--diff-filter=U", "-z"});
    if (!d) return d.error();
    std::vector<std::string> files;
    if (d->ok()) {
      std::string_view rest = d->out;
      while (!rest.empty()) {
        size_t nul = rest.find('\0');
        std::string_view name = rest.substr(0, nul);
        if (!name.empty()) files.emplace_back(name);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    // A failed merge without unmerged paths was stopped by something other than a conflict, so
    // git's own message is passed on for classification.
    if (!d->ok() || files.empty()) {
      (void)run_git(wt, {"merge", "--abort"});
      return "merge: " + first_line(m->err);
    }
    // All texts are prepared before the first file is written. One file that cannot be united
    // therefore aborts the whole merge, and Conflict names every unmerged file, not just that one.
    std::vector<std::string> texts;
    for (const auto& f : files) {
      std::optional<std::string> text;
      // Matches "package.json" and "web/package.json", but not "my-package.json".
      if (f == "package.json" || f.ends_with("/package.json")) {
        std::ifstream in(fs::path(wt) / f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (in && text::is_valid_utf8(ss.str())) text = union_test_list(ss.str());
      }
      if (!text) {
        (void)run_git(wt, {"merge", "--abort"});
        return UpdateOutcome{Conflict{files}};
      }
      texts.push_back(std::move(*text));
    }
    for (size_t k = 0; k < files.size(); ++k) {
      if (int e = write_over(fs::path(wt) / files[k], texts[k]); e) return std::generic_category().message(e);
      // Adding a conflicted path marks it as resolved, which git requires before it commits the
      // merge. The "--" keeps a name that starts with a dash from being read as an option.
      auto a = run_git(wt, {"add", "--", files[k]});
      if (!a) return a.error();
      if (!a->ok()) return "add: " + first_line(a->err);
      resolved.push_back(files[k]);
    }
    std::vector<std::string> commit = opts;
    // --no-edit takes over the message that the stopped merge has already stored.
    for (const char* a : {"commit", "--quiet", "--no-edit", "--no-verify"}) commit.push_back(a);
    auto c = run_git(wt, commit);
    if (!c) return c.error();
    if (!c->ok()) return "commit: " + first_line(c->err);
  }
  // Runs after the merge, so that derived files reflect both sides, and before the push, so that
  // both commits go out together.
  Step regen = regenerate(wt, sha, opts, "Regenerate derived files after merging " + t + " (Ondrel)");
  if (!std::holds_alternative<std::monostate>(regen)) return regen;
  // The new head is what rev-parse prints; its exit code is not looked at.
  auto head = run_git(wt, {"rev-parse", "HEAD"});
  if (!head) return head.error();
  // HEAD has to be named because the worktree is on no branch. Without a leading "+" the remote
  // refuses the push if its branch has gained commits since the fetch.
  auto push = run_git(wt, {"push", "--quiet", "--no-verify", "origin", "HEAD:refs/heads/" + branch});
  // A push that timed out goes back as bare text and so becomes a Retry.
  if (!push) return push.error();
  if (!push->ok()) {
    // Only the first line of git's answer decides: a refusal to fetch first
    // or of a non-fast-forward is tried again, any other refusal is lasting.
    std::string w = first_line(push->err);
    std::string low = text::ascii_lower(w);
    if (low.find("rejected") != std::string::npos &&
        (low.find("fetch first") != std::string::npos || low.find("non-fast-forward") != std::string::npos))
      return UpdateOutcome{Retry{"push: " + w}};
    return UpdateOutcome{Failed{"push: " + w}};
  }
  return UpdateOutcome{Pushed{head->out, resolved}};
}

// The parts of a "test" line, kept apart so that it can be written back in the same layout. The
// value is the decoded JSON string, without quotes and escapes.
struct ParsedTestLine {
  std::string indent;
  std::string value;
  bool comma = false;
  std::string ending;
};

// A line of two blanks and "test": "a && b", gives the indent of two blanks, the value a && b and
// a set comma. A blank before the colon or a value that is no string gives none, which leads to a
// Conflict.
std::optional<ParsedTestLine> parse_test_line(std::string_view line) {
  ParsedTestLine p;
  if (line.ends_with("\r\n")) p.ending = "\r\n";
  else if (line.ends_with("\n")) p.ending = "\n";
  line.remove_suffix(p.ending.size());
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  p.indent = std::string(line.substr(0, i));
  line.remove_prefix(i);
  if (!line.starts_with("\"test\":")) return std::nullopt;
  line.remove_prefix(7);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  // The comma belongs to the surrounding object and would make the value invalid JSON, so it is
  // noted and taken off before parsing.
  if (line.ends_with(",")) {
    p.comma = true;
    line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  }
  auto v = json::parse(line);
  if (!v || !v->is_string()) return std::nullopt;
  p.value = v->get<std::string>();
  return p;
}

}  // namespace

// Names go into refspecs and git arguments. The first character must be a letter or digit, so none
// reads as an option, and characters with a meaning in refspecs (":", "+", "*", "^") are refused.
// "feature/x-1" passes; "-f", "a..b", "a/.b" and "x.lock" do not.
bool branch_ok(std::string_view n) {
  if (n.empty() || n.size() > 200) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(n.front())) return false;
  for (char c : n)
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  for (std::string_view bad : {"..", "//", "/."})
    if (n.find(bad) != std::string_view::npos) return false;
  return !(n.ends_with("/") || n.ends_with(".") || n.ends_with(".lock"));
}

std::string first_line(std::string_view t) {
  size_t start = 0;
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line = text::trim(t.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (!line.empty()) return text::first_chars(line, 300);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "failed";
}

// Looks for known phrases in a lower-cased copy and returns the text as it was. "git merge did not
// answer in time" gives Retry; wording that is not listed gives Failed.
UpdateOutcome classify_failure(const std::string& t) {
  std::string low = text::ascii_lower(t);
  for (const char* w : {"timed out", "did not answer", "could not resolve", "connection", "network", "temporarily",
                        "unable to access", "index.lock", "cannot lock ref", "early eof", "remote end hung up"})
    if (low.find(w) != std::string::npos) return Retry{t};
  return Failed{t};
}

// pos is the place after the last command handled. Ours "a && b && c" with theirs "a && x && b &&
// y": a sets pos to 1, x goes in at 1, b is found at 2 and sets pos to 3, y goes in at 3, giving
// "a && x && b && y && c".
std::string union_commands(std::string_view ours, std::string_view theirs) {
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t at = s.find(" && ", start);
      out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
      if (at == std::string_view::npos) break;
      start = at + 4;
    }
    return out;
  };
  std::vector<std::string> list = split(ours);
  size_t pos = 0;
  for (const auto& piece : split(theirs)) {
    auto it = std::find(list.begin(), list.end(), piece);
    if (it != list.end()) {
      pos = static_cast<size_t>(it - list.begin()) + 1;
    } else {
      // New commands that come before any shared one go to the front, because pos is still 0.
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), piece);
      ++pos;
    }
  }
  std::string out;
  for (size_t k = 0; k < list.size(); ++k) out += (k ? " && " : "") + list[k];
  return out;
}

// Walks the lines through three states: outside a conflict, in our half, in their half. Lines
// outside are copied byte for byte, and each conflict shrinks to one united line. Anything
// unexpected gives none rather than a guess.
std::optional<std::string> union_test_list(std::string_view t) {
  enum { Out, Ours, Theirs } state = Out;
  std::string out;
  std::vector<std::string_view> ours, theirs;
  int hunks = 0;
  size_t start = 0;
  while (start < t.size()) {
    size_t nl = t.find('\n', start);
    size_t end = nl == std::string_view::npos ? t.size() : nl + 1;
    std::string_view line = t.substr(start, end - start);
    start = end;
    // Markers are compared without the line ending, so files with \r\n work too, while line keeps
    // its ending for copying.
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    switch (state) {
      case Out:
        if (bare.starts_with("<<<<<<<")) {
          state = Ours;
          ours.clear();
          theirs.clear();
        } else if (bare.starts_with("=======") || bare.starts_with(">>>>>>>") || bare.starts_with("|||||||")) {
          return std::nullopt;
        } else {
          out.append(line);
        }
        break;
      case Ours:
        if (bare == "=======") state = Theirs;
        else if (bare.starts_with("|||||||") || bare.starts_with("<<<<<<<")) return std::nullopt;
        else ours.push_back(line);
        break;
      case Theirs:
        if (bare.starts_with(">>>>>>>")) {
          // Exactly one line on each side: if git drew a neighbouring line into the conflict, the
          // file is left to a person.
          if (ours.size() != 1 || theirs.size() != 1) return std::nullopt;
          auto a = parse_test_line(ours[0]);
          auto b = parse_test_line(theirs[0]);
          // The result takes indent and comma from our line, so their line has to agree on both.
          // The line endings may differ; ours is used.
          if (!a || !b || a->indent != b->indent || a->comma != b->comma) return std::nullopt;
          out += a->indent + "\"test\": " + json::dump(Json(union_commands(a->value, b->value))) +
                 (a->comma ? "," : "") + a->ending;
          state = Out;
          ++hunks;
        } else if (bare.starts_with("<<<<<<<") || bare.starts_with("=======") || bare.starts_with("|||||||")) {
          return std::nullopt;
        } else {
          theirs.push_back(line);
        }
        break;
    }
  }
  // Refuses a conflict left open and a text that is no longer valid JSON. No hunk at all is
  // refused too, as for a file that one side deleted, which is unmerged without having markers.
  if (state != Out || hunks == 0 || !json::check(out)) return std::nullopt;
  return out;
}

UpdateOutcome mr_update(const std::string& cwd, const std::string& branch, const std::string& target,
                        const std::string& sha) {
  if (!branch_ok(branch) || !branch_ok(target) || branch == target) return Failed{"not a branch the app updates"};
  if (!lower_hex40(sha)) return Failed{"no head commit"};
  // The leading "+" lets the remote-tracking refs follow origin even after its history was
  // rewritten. Only those refs are named as destinations, no local branch.
  auto fetch = run_git(cwd, {"fetch", "--quiet", "--no-tags", "origin",
                             "+refs/heads/" + branch + ":refs/remotes/origin/" + branch,
                             "+refs/heads/" + target + ":refs/remotes/origin/" + target});
  if (!fetch) return Retry{fetch.error()};
  if (!fetch->ok()) return Retry{"fetch: " + first_line(fetch->err)};
  // "^{commit}" requires the ref to lead to a commit; --verify --quiet makes a missing ref a plain
  // non-zero exit.
  auto at = run_git(cwd, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch + "^{commit}"});
  if (!at || !at->ok()) return Retry{"the branch is not on origin"};
  // The work is meant for exactly this commit. If someone has pushed since, the caller has to read
  // the request again first.
  if (at->out != sha) return Retry{"the branch moved since the forge was read"};

  // The worktree lives in a parent folder of its own that only we can enter.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // mkdtemp replaces the X characters in place, so pattern afterwards holds the real folder name.
  std::string pattern = (tmp / "cloud-mr-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return classify_failure("worktree: could not make a temporary folder");
  fs::path parent = pattern;
  ::chmod(parent.c_str(), 0700);
  // Git names its record of a worktree after the last path component, so the process id and a hash
  // of repository, branch and commit keep it distinct from others.
  fs::path wt = parent / ("cloud-mr-update-" + std::to_string(::getpid()) + "-" + fnv1a64_hex(cwd + branch + sha));
  UpdateOutcome outcome;
  // --detach creates and moves no branch, and it works even while the branch is checked out
  // elsewhere.
  auto add = run_git(cwd, {"worktree", "add", "--quiet", "--detach", wt.string(), sha});
  if (!add) {
    outcome = classify_failure(add.error());
  } else if (!add->ok()) {
    outcome = classify_failure("worktree: " + first_line(add->err));
  } else {
    Step step = merge_and_push(wt.string(), branch, target, sha);
    if (auto* o = std::get_if<UpdateOutcome>(&step)) outcome = std::move(*o);
    else if (auto* e = std::get_if<std::string>(&step)) outcome = classify_failure(*e);
    else outcome = Failed{"failed"};
  }
  (void)run_git(cwd, {"worktree", "remove", "--force", wt.string()});
  // Git's own removal comes first, this clears what is left, and prune then drops the record of a
  // worktree whose folder is gone. No result is looked at, so cleanup trouble does not replace the
  // outcome.
  fs::remove_all(parent, ec);  // removes links, never what they point at
  (void)run_git(cwd, {"worktree", "prune"});
  return outcome;
}

// Missing fields and wrong types fall back to defaults instead of throwing. An unknown or absent
// status counts as Failed, with the given reason or "failed".
UpdateOutcome read_host_update_answer(const Json& a) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!a.is_object() || !a.contains(key) || !a[key].is_string()) return std::nullopt;
    return a[key].get<std::string>();
  };
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    if (a.is_object() && a.contains(key) && a[key].is_array())
      for (const auto& v : a[key])
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  std::string status = text("status").value_or("");
  std::string reason = text("reason").value_or("failed");
  if (status == "retry") return Retry{reason};
  if (status == "conflict") return Conflict{strings("files")};
  if (status == "pushed") return Pushed{text("head").value_or(""), strings("resolved")};
  return Failed{reason};
}

}  // namespace ondrel::pipelines

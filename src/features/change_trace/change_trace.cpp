/*
 * Finds a change's head commit in a local repository and reads the notes attached to it by running
 * git. Both entry points check the names, resolve them to a commit, choose a remote, then look
 * under the notes ref before its remote copy. The presence check is the one that fetches, at a
 * limited rate per repository; reading the trace uses the refs already there. Fetch times and
 * failure counts are process-wide state guarded by mutexes.
 */
#include "features/change_trace/change_trace.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/git/repo_facts.hpp"
#include "features/git/runners.hpp"

namespace ondrel::change_trace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kGitLimit = 10s;
constexpr auto kFetchLimit = 15s;

// Both bounds are inclusive. The cast matters because isxdigit is undefined for a negative char.
bool is_hex(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Control characters removed, trimmed, at most 80 characters.
std::string shown_safely(std::string_view s) { return git::one_line(s, 80); }

bool valid_branch(std::string_view b) {
  if (b.empty() || b.size() > 255) return false;
  for (char c : b)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_'))
      return false;
  // A leading dash could be taken by git for an option, and ".." further in would name a range
  // instead of one commit.
  if (b.front() == '.' || b.front() == '-' || b.front() == '/') return false;
  if (b.back() == '.' || b.back() == '/' || b.ends_with(".lock")) return false;
  return b.find("..") == std::string_view::npos && b.find("@{") == std::string_view::npos &&
         b.find("//") == std::string_view::npos;
}

// The error side means the run itself gave no result. A git that ran and exited non-zero still
// comes back as a value, so callers must look at status.
std::expected<process::TimedRun, std::string> git(const std::string& root, std::vector<std::string> args) {
  auto cmd = git::quiet_git_command(root);
  // In a partial clone this keeps a read from downloading missing objects on demand.
  cmd.env("GIT_NO_LAZY_FETCH", "1");
  cmd.args = std::move(args);
  auto r = process::run_with_timeout(cmd, kGitLimit);
  if (!r) return std::unexpected("git: " + r.error().sentence);
  return std::move(*r);
}

// Git's stderr can quote a remote URL with credentials in it, so these are redacted before the
// text enters an error sentence.
std::string cleaned(std::string_view err) { return git::redact_url_userinfo(text::trim(text::utf8_lossy(err))); }

// `mu` is held for a whole fetch; `last` is when the latest one ended, and `failures` counts those
// in a row.
struct FetchState {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last;
  uint32_t failures = 0;
};
std::mutex g_map_mu;
// Hold g_map_mu while using the map. The states are shared pointers, so one in use outlives a
// clearing of the map.
std::map<std::string, std::shared_ptr<FetchState>>& fetch_states() {
  static std::map<std::string, std::shared_ptr<FetchState>> m;
  return m;
}
std::atomic<uint64_t> g_fetches{0};

// The repository's common git folder, shared by all its worktrees.
std::string fetch_key(const std::string& root) {
  auto r = git(root, {"rev-parse", "--git-common-dir"});
  if (r && r->status.success()) {
    std::string dir(text::trim(text::utf8_lossy(r->out)));
    if (!dir.empty()) {
      std::error_code ec;
      // Git may answer with a relative path such as ".git"; joining an absolute path to root
      // yields that path unchanged, so both forms work. The canonical form gives symlinked routes
      // to one repository the same key.
      auto canon = fs::canonical(fs::path(root) / dir, ec);
      if (!ec) return canon.string();
    }
  }
  return root;
}

void throttled_fetch(const std::string& root, const std::string& remote) {
  // The key is computed before the map's lock: a slow git here must not hold
  // up the presence checks of every other repository.
  const std::string key = fetch_key(root);
  std::shared_ptr<FetchState> state;
  {
    std::lock_guard lk(g_map_mu);
    auto& slot = fetch_states()[key];
    if (!slot) slot = std::make_shared<FetchState>();
    state = slot;
  }
  std::lock_guard lk(state->mu);
  // Read after the lock is taken: a caller that waited out another's fetch sees its fresh end time
  // and returns without starting a second one.
  const auto now = seams().now();
  if (state->last && now - *state->last < fetch_wait(state->failures)) return;
  auto env = login_shell_env();
  auto cmd = git::quiet_git_command(root, env ? env.get() : nullptr);
  git::git_no_prompt_env(cmd, root, env ? env.get() : nullptr);
  // Automatic maintenance is off so that this background fetch does not start a repack of the
  // user's repository. The one pattern covers both notes refs, and its target under
  // refs/notes/remotes/ leaves the local notes untouched; the "+" accepts rewritten notes history.
  cmd.args = {"-c", "fetch.writeFetchHEAD=false", "-c", "gc.auto=0", "-c", "maintenance.auto=false", "fetch", "--quiet",
              // The setting above alone still leaves a FETCH_HEAD behind.
              "--no-write-fetch-head", "--no-tags", "--no-recurse-submodules", remote,
              "+refs/notes/eccp*:refs/notes/remotes/" + remote + "/eccp*"};
  g_fetches++;
  auto r = process::run_with_timeout(cmd, kFetchLimit);
  // The wait runs from the end of the fetch. Measured from its start, a fetch that used up its 15
  // s limit would already have outlasted the 10 s wait after a first failure.
  state->last = seams().now();
  if (r && r->status.success()) state->failures = 0;
  else if (state->failures < UINT32_MAX) state->failures++;
}

// `ref` must begin with "refs/notes/". For "refs/notes/eccp" and remote "origin" the second entry
// is "refs/notes/remotes/origin/eccp"; the local ref comes first and so wins.
std::vector<std::string> candidates(std::string_view ref, const std::optional<std::string>& remote) {
  std::vector<std::string> out{std::string(ref)};
  if (remote) out.push_back("refs/notes/remotes/" + *remote + "/" + std::string(ref.substr(strlen("refs/notes/"))));
  return out;
}

}  // namespace

// Doubles from 10 s: 1 failure gives 10 s, 2 give 20 s, 6 give 320 s, and from 7 on it stays at
// 600 s. Testing the cap first also keeps the shift small however high the count.
std::chrono::seconds fetch_wait(uint32_t failures) {
  if (failures == 0) return 10s;
  if (failures >= 7) return 600s;
  return std::chrono::seconds(10 << (failures - 1));
}

Seams& seams() {
  static Seams s{[] { return ask_capability_then_run("task.trace") != ReadRoute::neither; },
                 [] { return std::chrono::steady_clock::now(); }};
  return s;
}

void reset_fetch_states_for_tests() {
  std::lock_guard lk(g_map_mu);
  fetch_states().clear();
}

uint64_t fetch_count() { return g_fetches.load(); }

std::expected<std::pair<std::string, std::string>, std::string> check_change_names(std::string_view branch,
                                                                                   std::string_view head) {
  std::string b(text::trim(branch)), h(text::trim(head));
  if (!b.empty() && !valid_branch(b)) return std::unexpected("Not a branch name: " + shown_safely(b));
  // Seven digits is the shortest abbreviation accepted; 64 is the length of a full SHA-256 id.
  if (!h.empty() && !is_hex(h, 7, 64)) return std::unexpected("Not a commit id: " + shown_safely(h));
  if (b.empty() && h.empty()) return std::unexpected(std::string("The change names no branch or commit."));
  return std::make_pair(b, h);
}

std::expected<Change, std::string> resolve_change(const std::string& cwd, std::string_view branch,
                                                  std::string_view head) {
  auto names = TRY(check_change_names(branch, head));
  auto& [b, h] = names;
  std::error_code ec;
  if (cwd.empty() || !fs::is_directory(cwd, ec))
    return std::unexpected(std::string("This folder is not a git repository."));
  auto top = git::git_output(cwd, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return std::unexpected(std::string("This folder is not a git repository."));
  Change c{*top, "", b};
  std::vector<std::string> cands;
  // The given id goes first. If it does not resolve here, the branch refs are tried, so the commit
  // found may be the branch's tip.
  if (!h.empty()) cands.push_back(h);
  if (!b.empty()) {
    cands.push_back("refs/remotes/origin/" + b);
    cands.push_back("refs/heads/" + b);
  }
  for (const auto& cand : cands) {
    // The "^{commit}" suffix peels an annotated tag and refuses anything that is not a commit. A
    // candidate that does not resolve just moves on to the next, while a git that could not be run
    // ends the search.
    auto r = TRY(git(c.root, {"rev-parse", "--verify", "--quiet", cand + "^{commit}"}));
    std::string id(text::trim(text::utf8_lossy(r.out)));
    if (r.status.success() && !id.empty()) {
      c.commit = id;
      break;
    }
  }
  return c;
}

std::optional<std::string> choose_remote(const std::string& root, const std::string& branch) {
  std::vector<std::string> remotes;
  if (auto r = git(root, {"remote"}); r && r->status.success())
    for (auto line : git::split_lines(r->out))
      if (auto t = text::trim(line); !t.empty()) remotes.emplace_back(t);
  std::vector<std::string> wanted;
  if (!branch.empty())
    if (auto r = git(root, {"config", "--get", "branch." + branch + ".remote"}); r && r->status.success())
      wanted.emplace_back(text::trim(text::utf8_lossy(r->out)));
  wanted.push_back("origin");
  // A configured value can also be a URL or "." for a local upstream, hence the check against the
  // listed remotes before falling through to "origin".
  for (const auto& w : wanted)
    if (git::is_valid_branch_name(w) && std::find(remotes.begin(), remotes.end(), w) != remotes.end()) return w;
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> read_note(const std::string& root, std::string_view ref,
                                                                 const std::optional<std::string>& remote,
                                                                 const std::string& commit) {
  for (const auto& cand : candidates(ref, remote)) {
    auto list = TRY(git(root, {"notes", "--ref=" + cand, "list", commit}));
    // Exit code 1 means this ref has no note for the commit, so the next candidate is tried; any
    // other failure ends the read.
    if (list.status.exited && list.status.code == 1) continue;
    if (!list.status.success()) return std::unexpected("Could not read " + cand + ": " + cleaned(list.err));
    std::string blob(text::trim(text::utf8_lossy(list.out)));
    if (!is_hex(blob, 7, 64)) return std::unexpected("Could not read " + cand + ".");
    // The size is asked for first, so an oversized note is refused before its content is loaded.
    auto size = TRY(git(root, {"cat-file", "-s", blob}));
    std::string digits(text::trim(text::utf8_lossy(size.out)));
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    uint64_t n = 0;
    bool ok = size.status.success() && !digits.empty() && digits.size() <= 20;
    for (char c : digits) {
      if (!ok) break;
      // Tests for overflow before multiplying. With n at 1844674407370955161, a final 5 gives
      // exactly UINT64_MAX and passes, while a final 6 is refused.
      if (c < '0' || c > '9' || n > (UINT64_MAX - uint64_t(c - '0')) / 10) ok = false;
      else n = n * 10 + uint64_t(c - '0');
    }
    if (!ok) return std::unexpected("Could not read the note under " + cand + ".");
    if (n > kMaxNoteBytes)
      return std::unexpected("The note under " + cand + " is larger than " + std::to_string(kMaxNoteBytes) + " bytes.");
    auto body = TRY(git(root, {"cat-file", "blob", blob}));
    if (!body.status.success())
      return std::unexpected("Could not read the note under " + cand + ": " + cleaned(body.err));
    return std::optional<std::string>(text::utf8_lossy(body.out));
  }
  return std::optional<std::string>();
}

bool change_trace_offered() { return seams().offered(); }

// Either note is enough for true. Failures all read as false, and the fetch's outcome is ignored,
// so notes fetched earlier still count when the remote is out of reach.
bool change_trace_present(const std::string& cwd, std::string_view branch, std::string_view head) {
  if (!change_trace_offered()) return false;
  auto c = resolve_change(cwd, branch, head);
  if (!c || c->commit.empty()) return false;
  auto remote = choose_remote(c->root, c->branch);
  if (remote) throttled_fetch(c->root, *remote);
  for (auto ref : {kEnvelopeRef, kAttestRef})
    for (const auto& cand : candidates(ref, remote)) {
      auto r = git(c->root, {"notes", "--ref=" + cand, "list", c->commit});
      if (r && r->status.success()) return true;
    }
  return false;
}

ChangeTrace trace_of_change(const std::string& cwd, std::string_view branch, std::string_view head) {
  auto failed = [](std::string error) { return ChangeTraceFailed{{}, std::nullopt, std::move(error)}; };
  if (!change_trace_offered()) return ChangeTraceFailed{{}, "unsupported", std::string(kUnsupported)};
  auto c = resolve_change(cwd, branch, head);
  if (!c) return failed(c.error());
  // An unresolved commit is a successful answer with no head and no notes, not a failure.
  if (c->commit.empty()) return ChangeTraced{};
  auto remote = choose_remote(c->root, c->branch);
  ChangeTraced out{{}, c->commit, std::nullopt, std::nullopt};
  // If either note cannot be read the whole trace fails, even when the other was already found.
  for (auto [ref, slot] : {std::pair{kEnvelopeRef, &out.envelope}, std::pair{kAttestRef, &out.attestation}}) {
    auto note = read_note(c->root, ref, remote, c->commit);
    if (!note) return failed(note.error());
    *slot = std::move(*note);
  }
  return out;
}

Json change_trace(const std::string& cwd, std::string_view branch, std::string_view head) {
  return write_record(trace_of_change(cwd, branch, head));
}

}  // namespace ondrel::change_trace

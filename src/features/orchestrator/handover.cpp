/*
 * Gathers the git facts one session hands to another, and checks and stores the hand-over record
 * itself. The facts come from a run of git commands, here or on a host, that compare a snapshot
 * tree of the worktree with the branch's starting point; the file list, the uncommitted marks and
 * the patch are all taken against that one tree. Saving is independent of this: the record is
 * checked, its key derived from its id, and both go to the knowledge action. That replaceable
 * action is the only state kept between calls, under a mutex.
 */
#include "features/orchestrator/handover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "base/decimal.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/intel/knowledge_actions.hpp"
#include "features/review/trees.hpp"

namespace ondrel {

namespace {

constexpr const char* kNotWorktree = "The session's folder is not a git worktree.";

std::mutex g_knowledge_mu;
KnowledgeAction g_knowledge;

// Returns a copy taken under the lock, so the action itself runs unlocked and a later
// set_knowledge_action does not disturb a call in progress.
KnowledgeAction knowledge_action() {
  std::lock_guard lk(g_knowledge_mu);
  if (g_knowledge) return g_knowledge;
  return &intel::intel_knowledge_action;
}

// The id becomes part of the knowledge key, so it is held to 1 to 64 ASCII letters, digits and
// hyphens. The type test comes first because get_ref throws on a non-string.
bool usable_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& s = id.get_ref<const std::string&>();
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

using HostArg = std::optional<std::string>;

// Fails either because git could not be run or because it exited non-zero, in which case the error
// is git's own stderr. Output is returned as raw bytes, so NUL-separated lists survive.
std::expected<std::string, std::string> git_run(HostFileService& files, const HostArg& host, const std::string& folder,
                                                const std::vector<std::string>& args,
                                                const std::optional<std::string>& index = std::nullopt) {
  auto run = TRY(sentence_only(host_git(files, host, folder, args, index)));
  if (run.code != 0) return std::unexpected(std::move(run.err));
  return std::move(run.out);
}

// For optional facts: a failed command and an empty answer both come back as none, and the caller
// cannot tell them apart.
std::optional<std::string> git_line(HostFileService& files, const HostArg& host, const std::string& folder,
                                    const std::vector<std::string>& args) {
  auto out = git_run(files, host, folder, args);
  if (!out) return std::nullopt;
  std::string line(text::trim(text::utf8_lossy(*out)));
  if (line.empty()) return std::nullopt;
  return line;
}

// The patch: only its first bytes are kept, so a huge diff never sits in
// memory whole. On this computer git's further output is read and dropped;
// a host's service stops git once it has them, and a run it stopped so is a
// patch that was cut, not a failed diff.
std::expected<std::string, std::string> patch_run(HostFileService& files, const HostArg& host, const std::string& root,
                                                  const std::vector<std::string>& args) {
  if (host) {
    // Asking for 4 bytes over the cap (12004 for 12000) lets the caller see that more followed.
    const Json req = {{"op", "git"}, {"cwd", root}, {"args", args}, {"max", kHandoverPatchCap + 4}};
    auto reply = TRY(sentence_only(hostfs_call(files, *host, req, {}, git_may_use_cache(args, false))));
    auto cut = reply.head.find("cut");
    if (cut != reply.head.end() && *cut == Json(true)) return std::move(reply.body);
    auto code = reply.head.find("code");
    // A reply without an exit code counts as a failure, with git's stderr as the sentence, or an
    // empty one if there is none.
    if (code == reply.head.end() || *code != Json(0)) {
      auto err = reply.head.find("stderr");
      return std::unexpected(err != reply.head.end() && err->is_string()
                                 ? std::string(text::trim(err->get_ref<const std::string&>()))
                                 : std::string());
    }
    return std::move(reply.body);
  }
  auto cmd = process::Command::argv("git", args).in(root);
  // Keeps git from taking optional locks, which could get in the way of other git commands in the
  // folder, and from waiting on a terminal prompt.
  cmd.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_TERMINAL_PROMPT", "0");
  process::RunOptions opts;
  opts.input = std::string();
  opts.output_cap = kHandoverPatchCap + 4;
  auto run = process::run(cmd, opts);
  if (!run) return std::unexpected("git: " + run.error().sentence);
  // A failed diff answers git's own error output as it wrote it.
  if (!run->status.success()) return std::unexpected(process::utf8_lossy(run->err));
  return std::move(run->out);
}

}  // namespace

// The limit counts characters, not bytes, so accented text may take more than 4000 bytes. A record
// with id "a-1" gives the key "handover-a-1".
std::expected<std::string, std::string> check_handover_record(std::string_view record) {
  if (text::first_chars(record, 4000).size() < record.size())
    return std::unexpected("The hand-over record is longer than 4000 characters.");
  Json doc = Json::parse(record, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("The hand-over record is not JSON.");
  if (!doc.is_object() || !doc.contains("v") || doc["v"] != "cloud.handover/1")
    return std::unexpected("Not a cloud.handover/1 record.");
  if (!doc.contains("id") || !usable_id(doc["id"])) return std::unexpected("The hand-over record has no usable id.");
  return "handover-" + doc["id"].get<std::string>();
}

void set_knowledge_action(KnowledgeAction action) {
  std::lock_guard lk(g_knowledge_mu);
  g_knowledge = std::move(action);
}

std::expected<HandoverSaved, std::string> save_handover(const std::string& cwd, const std::string& record) {
  auto key = TRY(check_handover_record(record));
  // A folder that is not here (or whose name holds a NUL, which names none)
  // keeps the record under the home folder.
  struct stat st{};
  // The NUL test must precede stat, which stops at the first NUL and would otherwise look up a
  // shorter path than the one given.
  const bool here = !cwd.empty() && cwd.find('\0') == std::string::npos && ::stat(cwd.c_str(), &st) == 0 &&
                    S_ISDIR(st.st_mode);
  const std::string folder = here ? cwd : home_dir_or_root();
  auto action = knowledge_action();
  Json args = Json::object();
  args["category"] = "handover";
  args["key"] = key;
  args["value"] = record;
  auto answer = TRY(action(folder, "remember", args));
  // A missing member, or an answer that is not an object, becomes null; the save still counts as
  // done.
  auto pick = [&](const char* k) { return answer.is_object() && answer.contains(k) ? answer[k] : Json(nullptr); };
  return HandoverSaved{{}, pick("confirmed"), key, folder, pick("message")};
}

std::expected<Json, std::string> handover_save(const std::string& cwd, const std::string& record) {
  return write_record(TRY(save_handover(cwd, record)));
}

// With -z, a plain entry is one piece, "3 TAB 1 TAB a.txt", while a rename is three: "2 TAB 0 TAB"
// with an empty path, then the old and the new path. Those two entries give a.txt (3, 1) and the
// new path (2, 0). Pieces without two tabs are skipped.
std::vector<HandoverFile> numstat_files(std::string_view output) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The <= lets the text after a final NUL become one last empty piece, which the loop below
  // skips.
  while (start <= output.size()) {
    size_t nul = output.find('\0', start);
    pieces.push_back(output.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::vector<HandoverFile> files;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    while (!piece.empty() && (piece.front() == '\n' || piece.front() == '\r')) piece.remove_prefix(1);
    if (piece.empty()) continue;
    size_t t1 = piece.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view added = piece.substr(0, t1), deleted = piece.substr(t1 + 1, t2 - t1 - 1);
    std::string_view path = piece.substr(t2 + 1);
    if (path.empty()) {
      // A rename or copy: the old path, then the new one.
      i += 2;
      // Output that ends inside a rename drops that entry.
      if (i >= pieces.size()) break;
      path = pieces[i];
      if (path.empty()) continue;
    }
    // Git prints "-" for both counts of a binary file, which is not a decimal and so leaves them
    // unset.
    files.push_back({text::utf8_lossy(path), read_decimal_u64(added), read_decimal_u64(deleted)});
  }
  return files;
}

Json numstat_entries(std::string_view output) { return write_record(numstat_files(output)); }

// Expects UTF-8. With "aé" (3 bytes) and a cap of 2, byte 2 is a continuation byte, so the end
// steps back to 1 and "a" is returned with cut set.
std::string cut_at_char(std::string_view s, size_t cap, bool& cut) {
  cut = s.size() > cap;
  if (!cut) return std::string(s);
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::expected<HandoverFacts, std::string> handover_facts(HostFileService& host_files, const HostArg& host,
                                                         const std::string& cwd) {
  auto top = review::worktree_root(host_files, host, cwd);
  if (!top) return std::unexpected(kNotWorktree);
  const std::string root = *top;
  // None in a repository without commits; the base is then not looked for either.
  const auto head = git_line(host_files, host, root, {"rev-parse", "--verify", "--quiet", "HEAD"});
  auto branch = git_line(host_files, host, root, {"rev-parse", "--abbrev-ref", "HEAD"});
  // Git answers the literal "HEAD" when it is detached, which is no branch name.
  if (branch == "HEAD") branch.reset();
  std::optional<std::string> base;
  if (head)
    for (const char* main : {"origin/main", "main", "origin/master", "master"})
      if ((base = git_line(host_files, host, root, {"merge-base", "HEAD", main}))) break;
  // The tree holds the worktree's content, so a diff from a commit to it covers committed and
  // uncommitted changes together.
  auto tree = TRY(review::snapshot_worktree_tree(host_files, host, root));

  std::vector<HandoverFile> files;
  uint64_t uncommitted = 0;
  std::string patch;
  bool patch_cut = false;
  // The base is preferred, so the branch's commits are included; with HEAD alone only uncommitted
  // changes show. With neither, the facts are still returned, with no files and an empty patch.
  if (const auto& from = base ? base : head) {
    auto numstat = TRY(git_run(host_files, host, root, {"diff", "--numstat", "-z", "-M", *from, tree}));
    files = numstat_files(numstat);
    // The paths that are not committed, listed NUL-separated so no name is
    // quoted or split.
    std::vector<std::string> names;
    // A failure here is tolerated, unlike the other two diffs: the count stays 0 and no file is
    // marked.
    if (auto listed = git_run(host_files, host, root, {"diff", "--name-only", "-z", "HEAD", tree})) {
      std::string_view rest = *listed;
      while (!rest.empty()) {
        size_t nul = rest.find('\0');
        std::string_view name = rest.substr(0, nul);
        if (!name.empty()) names.push_back(text::utf8_lossy(name));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    // Counted against HEAD, so it can exceed the number of marked files: a committed change undone
    // in the worktree differs from HEAD but not from the base.
    uncommitted = names.size();
    auto diff = TRY(patch_run(host_files, host, root, {"diff", "--no-color", "-M", *from, tree}));
    // The cap is applied after conversion, since replacing invalid bytes can change the length.
    patch = cut_at_char(text::utf8_lossy(std::string_view(diff).substr(0, kHandoverPatchCap + 4)), kHandoverPatchCap,
                        patch_cut);
    // The raw size decides as well, so a longer diff is marked cut whatever length its converted
    // text has.
    if (diff.size() > kHandoverPatchCap) patch_cut = true;
    // Both sides went through utf8_lossy, so paths that are not valid UTF-8 still match.
    for (auto& f : files)
      if (std::find(names.begin(), names.end(), f.p) != names.end()) f.u = true;
  }
  // Filled by position, so the order must follow the members of HandoverFacts.
  return HandoverFacts{text::utf8_lossy(root), branch,   base, head, tree, std::move(files), uncommitted,
                       std::move(patch),       patch_cut};
}

std::expected<Json, std::string> handover_git(HostFileService& host_files, const HostArg& host,
                                              const std::string& cwd) {
  return write_record(TRY(handover_facts(host_files, host, cwd)));
}

}  // namespace ondrel

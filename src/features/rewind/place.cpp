/*
 * Runs each step of a checkpoint either with git on this computer or as a request to the host file
 * service, chosen by whether the place has a host. Most host requests go through turns_call, which
 * fits them to the operation's limit and turns the host's own failure into an error. Answers from
 * a host are checked for type before they are used as ids, lists or counts. Restoring needs the
 * most care: a second thread watches the cancel flag while the calling thread waits for the host's
 * answer.
 */
#include "features/rewind/place.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/review/trees.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointMessage = "Ondrel: the worktree before a prompt";
constexpr std::string_view kSavedMessage = "Ondrel: the worktree before going back";
// A host's answer must come within one call of the file service.
constexpr long long kHostStepMaxS = 40;

// One "turns" request of the host's file service, given the seconds left of
// the limit; its own failure sentence ("err") as the error.
std::expected<Json, std::string> turns_call(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                                            Json req) {
  // A limit that has run out or been cancelled ends here, before anything is sent. Cleanup that
  // must still run therefore needs a fresh limit.
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  const auto left = std::chrono::duration<double>(limit.deadline - std::chrono::steady_clock::now()).count();
  req["op"] = "turns";
  req["cwd"] = place.root.string();
  // Rounded up and kept within 1 to 40: 2.3 seconds left are sent as 3, 0.2 as 1, and 59.5 as 40.
  req["seconds"] = std::clamp<long long>(static_cast<long long>(std::ceil(left)), 1, kHostStepMaxS);
  auto reply = TRY(sentence_only(hostfs_call(host_files, *place.host, req, {}, false)));
  // The call itself can succeed while the host reports that the work failed, so this is looked at
  // before the answer is handed on.
  if (auto err = reply.head.find("err"); err != reply.head.end() && err->is_string())
    return std::unexpected(err->get<std::string>());
  return std::move(reply.head);
}

// A missing key or a value that is not an array gives an empty list, and entries that are not
// strings are skipped.
std::vector<std::string> strings_of(const Json& head, const char* key) {
  std::vector<std::string> out;
  if (auto it = head.find(key); it != head.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// An entry without a path and a status that are both strings is skipped; the null default makes a
// missing key fail the same test as a wrong type.
std::vector<FileOut> files_of(const Json& head) {
  std::vector<FileOut> out;
  if (auto it = head.find("files"); it != head.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_object() && f.value("path", Json()).is_string() && f.value("status", Json()).is_string())
        out.push_back(FileOut{f["path"].get<std::string>(), f["status"].get<std::string>()});
  return out;
}

}  // namespace

// False also when git could not run or was stopped, so callers to whom that matters check the
// limit first.
bool ref_exists(const OpLimit& limit, const fs::path& folder, const std::string& ref) {
  return rewind_git(limit, folder, {"rev-parse", "-q", "--verify", ref}).has_value();
}

std::expected<bool, std::string> create_ref_if_absent(const OpLimit& limit, const fs::path& folder,
                                                      const std::string& ref, const std::string& commit) {
  // The empty old value makes git refuse a ref that exists already.
  auto made = rewind_git(limit, folder, {"update-ref", ref, commit, ""});
  if (made) return true;
  // Checked before ref_exists, whose false cannot tell a missing ref from a git that was stopped.
  if (op_stop_reason(limit)) return std::unexpected(made.error());
  if (ref_exists(limit, folder, ref)) return false;
  return std::unexpected(made.error());
}

// Runs git without an OpLimit, so the ref can be removed even after the operation was cancelled or
// ran out of time.
void delete_ref(const fs::path& folder, const std::string& ref) {
  auto cmd = process::Command::argv("git", {"update-ref", "-d", ref});
  cmd.in(folder.string());
  (void)process::run(cmd, {.capture_stdout = false, .capture_stderr = false});
}

TurnPlace place_of(const Book& book) { return TurnPlace{book.host, book.root}; }

bool same_place(const Book& book, const std::optional<std::string>& host, const fs::path& folder) {
  if (book.host != host) return false;
  if (book.root == folder.string()) return true;
  // Only paths on this computer can be compared as folders here; for a host, differing spellings
  // count as different places.
  return !host && same_folder(book.root, folder);
}

// An empty root is refused before anything is asked. Here stat follows links, so a link to a
// folder counts as a folder.
bool place_is_folder(HostFileService& host_files, const TurnPlace& place) {
  if (place.root.empty()) return false;
  if (place.host) return stat_path(host_files, place.host, place.root.string()).dir;
  struct stat st{};
  return ::stat(place.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t place_now_ms(HostFileService& host_files, const TurnPlace& place) {
  if (place.host) {
    // Bounded to 5 seconds of its own, since the caller gives no limit; a failed call or an answer
    // without an unsigned "ms" falls through to this computer's clock.
    auto head = turns_call(host_files, OpLimit::fresh(std::chrono::seconds(5)), place, {{"do", "now"}});
    if (head)
      if (auto ms = head->find("ms"); ms != head->end() && ms->is_number_unsigned()) return ms->get<uint64_t>();
  }
  return now_ms();
}

// None stands for a repository without a commit as well as for a stopped or failed call. The
// caller then commits without a parent.
std::optional<std::string> place_head(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place) {
  if (!place.host) return head_commit(limit, place.root);
  if (op_stop_reason(limit)) return std::nullopt;
  auto text = review::run_git_text(host_files, place.host, place.root.string(),
                                   {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  if (!text || !is_object_id(*text)) return std::nullopt;
  return std::move(*text);
}

std::expected<std::string, std::string> place_snapshot(HostFileService& host_files, const OpLimit& limit,
                                                       const TurnPlace& place) {
  if (!place.host) return snapshot_tree(limit, place.root);
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  auto tree = TRY(review::snapshot_worktree_tree(host_files, place.host, place.root.string()));
  // The host snapshot is not given the limit, so it is checked on both sides of the call. A tree
  // that arrives after a cancel is dropped rather than passed on.
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  return tree;
}

std::expected<std::string, std::string> place_commit(HostFileService& host_files, const OpLimit& limit,
                                                     const TurnPlace& place, const std::string& tree,
                                                     const std::optional<std::string>& parent, CommitKind kind) {
  if (!place.host)
    return commit_tree(limit, place.root, tree, parent,
                       std::string(kind == CommitKind::point ? kPointMessage : kSavedMessage));
  // The host gets a word for the kind of commit, not the message text that commit_tree is given
  // here.
  Json req = {{"do", "commit"}, {"tree", tree}, {"message", kind == CommitKind::point ? "point" : "saved"}};
  // The key is left out when there is no parent, as before a repository's first commit.
  if (parent) req["parent"] = *parent;
  auto head = TRY(turns_call(host_files, limit, place, std::move(req)));
  auto commit = head.value("commit", Json());
  // The answer goes on into refs and the book, so anything but an object id is turned into an
  // error here.
  if (!commit.is_string() || !is_object_id(commit.get<std::string>()))
    return std::unexpected(std::string("git commit-tree gave no commit"));
  return commit.get<std::string>();
}

std::expected<bool, std::string> place_create_ref(HostFileService& host_files, const OpLimit& limit,
                                                  const TurnPlace& place, const std::string& ref,
                                                  const std::string& commit) {
  if (!place.host) return create_ref_if_absent(limit, place.root, ref, commit);
  auto head = TRY(turns_call(host_files, limit, place, {{"do", "ref"}, {"ref", ref}, {"commit", commit}}));
  // An answer without "made" counts as false, which callers read as a ref that exists already.
  return head.value("made", false);
}

std::expected<void, std::string> place_set_ref(HostFileService& host_files, const OpLimit& limit,
                                               const TurnPlace& place, const std::string& ref,
                                               const std::string& commit) {
  if (!place.host) {
    // Without an old value, update-ref creates the ref or moves it, whichever is needed.
    TRY(rewind_git(limit, place.root, {"update-ref", ref, commit}));
    return {};
  }
  // The host creates refs only where none is: an old one goes first.
  place_delete_ref(host_files, limit, place, ref);
  // The deletion before this reports nothing. If it failed and the old ref is still there, the
  // creation gives false and the error comes from here.
  if (!TRY(place_create_ref(host_files, limit, place, ref, commit)))
    return std::unexpected("git update-ref: " + ref + " could not be set");
  return {};
}

bool place_ref_exists(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                      const std::string& ref) {
  if (!place.host) return ref_exists(limit, place.root, ref);
  // A failed call gives false too, so false does not prove that the ref is absent.
  auto head = turns_call(host_files, limit, place, {{"do", "has"}, {"name", ref}});
  return head && head->value("has", false);
}

// Keeps "not there" apart from "could not ask", so a caller does not take a tree for lost because
// a call failed.
std::expected<bool, std::string> place_has_tree(HostFileService& host_files, const OpLimit& limit,
                                                const TurnPlace& place, const std::string& tree) {
  if (!place.host) {
    if (rewind_git(limit, place.root, {"cat-file", "-e", tree + "^{tree}"})) return true;
    if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
    // With the limit still open, a failed cat-file is taken to mean that the tree is not there.
    return false;
  }
  auto head = turns_call(host_files, limit, place, {{"do", "has"}, {"name", tree}});
  // On a host a failed call is an error in every case; the limit's own reason is preferred to the
  // error of the call.
  if (!head) {
    if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
    return std::unexpected(head.error());
  }
  return head->value("has", false);
}

void place_delete_ref(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                      const std::string& ref) {
  if (!place.host) {
    (void)rewind_git(limit, place.root, {"update-ref", "-d", ref});
    return;
  }
  (void)turns_call(host_files, limit, place, {{"do", "delete"}, {"ref", ref}});
}

// For cleanup after an operation was stopped: turns_call would send nothing under a spent limit,
// so the host gets a fresh one of 15 seconds.
void place_delete_ref_now(HostFileService& host_files, const TurnPlace& place, const std::string& ref) {
  if (!place.host) return delete_ref(place.root, ref);
  place_delete_ref(host_files, OpLimit::fresh(std::chrono::seconds(15)), place, ref);
}

std::vector<std::string> place_refs(HostFileService& host_files, const OpLimit& limit, const TurnPlace& place,
                                    const std::string& prefix) {
  if (place.host) {
    auto head = turns_call(host_files, limit, place, {{"do", "refs"}, {"prefix", prefix}});
    return head ? strings_of(*head, "refs") : std::vector<std::string>{};
  }
  std::vector<std::string> out;
  auto listed = rewind_git_text(limit, place.root, {"for-each-ref", "--format=%(refname)", prefix});
  // A failed listing becomes empty text, the loop does not run and the result is empty.
  const std::string text = listed.value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The last line may come without a newline: it then ends at the end of the text, and start
    // moves past it, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = nl + 1;
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

std::expected<PlaceChanges, std::string> place_changes(HostFileService& host_files, const OpLimit& limit,
                                                       const TurnPlace& place, const std::string& now_tree,
                                                       const std::string& target_tree) {
  if (place.host) {
    // Equal trees need no request, and the answer is an empty change list.
    if (now_tree == target_tree) return PlaceChanges{};
    auto head = TRY(
        turns_call(host_files, limit, place, {{"do", "changes"}, {"now", now_tree}, {"target", target_tree}}));
    return PlaceChanges{files_of(head), strings_of(head, "left")};
  }
  auto diff = TRY(diff_trees(limit, place.root, now_tree, target_tree));
  PlaceChanges out;
  // The one-character status becomes a string, so 'M' is given as "M", the same form files_of
  // makes from a host's answer.
  for (const auto& c : diff.changes) out.files.push_back(FileOut{c.path, std::string(1, c.status)});
  out.left = std::move(diff.left);
  return out;
}

std::expected<RestoreOutcome, RestoreFailure> place_restore(HostFileService& host_files, const OpLimit& limit,
                                                            const TurnPlace& place, const std::string& now_tree,
                                                            const std::string& target_tree) {
  if (!place.host) return restore_worktree(limit, place.root, now_tree, target_tree);
  if (now_tree == target_tree) return RestoreOutcome{};
  // Nothing has been sent yet, so the failure is not partial and the caller may drop its undo ref.
  if (auto stop = op_stop_reason(limit)) return std::unexpected(RestoreFailure{false, *stop});
  // A cancel while the host moves files is passed on there, where going
  // back stops at its next step and puts everything back.
  const std::string token = new_random_token();
  // These three are shared with the watching thread by reference, so that thread must be joined
  // before the function returns.
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lock(mu);
    while (!done) {
      // The flag is polled, since setting it wakes nobody. The cancel request uses its own limit
      // because turns_call refuses one whose flag is set, and the token tells the host which
      // restore is meant.
      if (limit.cancel && limit.cancel->load()) {
        // Released before the request, which can take seconds, so the calling thread can set done
        // meanwhile.
        lock.unlock();
        (void)turns_call(host_files, OpLimit::fresh(std::chrono::seconds(10)), place,
                         {{"do", "cancel"}, {"token", token}});
        return;
      }
      // Looks at the cancel flag about ten times a second, and wakes sooner when the restore has
      // ended.
      ended.wait_for(lock, std::chrono::milliseconds(100));
    }
  });
  // Blocks until the host answers or the call fails. Even after a cancel this answer decides the
  // outcome, as the host may have finished first.
  auto head = turns_call(host_files, limit, place,
                         {{"do", "restore"}, {"now", now_tree}, {"target", target_tree}, {"token", token}});
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ended.notify_all();
  // Waits for a cancel request still under way, so the function can return up to about 10 seconds
  // after the host's answer.
  watch.join();
  // Without an answer the host may have gone back all the same: the folder
  // as it was stays saved for the undo.
  if (!head)
    return std::unexpected(RestoreFailure{true, "The host did not say how going back ended (" + head.error() +
                                                    "); the files may have gone back."});
  // Here the host did answer, so its word on "partial" is used; without one the folder counts as
  // unchanged.
  if (auto failed = head->find("failed"); failed != head->end() && failed->is_string())
    return std::unexpected(RestoreFailure{head->value("partial", false), failed->get<std::string>()});
  return RestoreOutcome{files_of(*head), strings_of(*head, "left")};
}

std::expected<ForkedCopy, std::string> fork_claude_on_host(HostFileService& host_files, const std::string& host,
                                                           const std::string& folder, const std::string& sid,
                                                           const std::string& ts, const std::string& new_sid) {
  // Both ids are checked before anything is sent to the host; a bad one ends the call with an
  // error.
  TRY(check_transcript_session_id(sid));
  TRY(check_transcript_session_id(new_sid));
  const auto limit = OpLimit::fresh(std::chrono::seconds(kHostStepMaxS));
  auto head = TRY(turns_call(host_files, limit, TurnPlace{host, folder},
                             {{"do", "fork"}, {"folder", folder}, {"sid", sid}, {"ts", ts}, {"newSid", new_sid}}));
  auto kept = head.value("kept", Json());
  // A missing count is an error rather than 0, which would read as a copy with no messages kept.
  if (!kept.is_number_unsigned()) return std::unexpected(std::string("The host did not say what it kept."));
  return ForkedCopy{kept.get<uint64_t>()};
}

}  // namespace ondrel::rewind

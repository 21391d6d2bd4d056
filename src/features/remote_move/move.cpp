/*
 * Decides whether a folder's sessions can go to a host, and then carries the move out. The two
 * public entry points first fetch and check the host's home folder, then hand a runner for each
 * side to the shared code, which reaches both computers only through those runners. The preflight
 * returns its refusals as a sentence in the result, while failed commands come back as errors. The
 * push runs that same preflight again before it writes anything, then sends transcripts, and the
 * work tree last.
 */
#include "features/remote_move/move.hpp"

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote_move/copy_state.hpp"
#include "features/remote_move/secrets.hpp"
#include "features/remote_move/transcripts.hpp"
#include "features/remote_move/work_tree.hpp"

namespace ondrel::move {

namespace {

std::string host_label(const std::string& rcwd) { return "the host's " + rcwd; }

}  // namespace

std::expected<MovePreflight, std::string> remote_move_state(const SideRunner& local, const SideRunner& host,
                                                            const std::string& home, const MoveRequest& req,
                                                            std::string* fingerprint) {
  if (!is_valid_move_folder(req.cwd) || !is_valid_move_folder(req.rcwd))
    return std::unexpected(std::string("invalid folder"));
  MovePreflight p;
  p.home = home;
  p.rcwd = expand_home_path(home, req.rcwd);
  const std::string label = host_label(p.rcwd);
  // Each transcript is planned even after a conflict, so the answer lists them all; the first
  // conflict's sentence is the one kept.
  for (const auto& t : req.transcripts) {
    auto plan = TRY(plan_transcript_copy(host, home, t));
    if (plan.plan.kind == TranscriptPlan::conflict && !p.blocked) p.blocked = host_conflict_sentence(plan.plan);
    p.transcripts.push_back(planned_json(plan));
  }
  if (req.queen) {
    // The closing "true" keeps the script successful when there is no .git, so the answer is read
    // from the output alone.
    auto r = TRY(host("[ -e " + q(p.rcwd) + "/.git ] && echo git; true", std::nullopt, seconds(kSmallCheck)));
    if (text::trim(r.out) == "git")
      p.blocked = p.rcwd +
                  " on the host has a .git folder. The Orchestrator's folder stays private (no git); ask the lead "
                  "to remove it. Nothing was moved.";
    // The Orchestrator's folder never reaches the comparison below, so repo stays false and the
    // push moves no work tree for it.
    return p;
  }
  auto cmp = TRY(compare_copies(Side{local, req.cwd, "this computer"}, Side{host, p.rcwd, "the host"}, label));
  if (cmp.kind == Comparison::not_repo) return p;
  if (cmp.kind == Comparison::blocked) {
    p.blocked = cmp.sentence;
    return p;
  }
  const CopyState& here = cmp.src;
  const CopyState& there = cmp.dst;
  p.repo = true;
  p.top = here.top;
  p.branch = here.branch;
  p.stays = cmp.left_out;
  p.same = copies_same(here, there);
  // The fingerprint is written only for equal copies; otherwise the caller's string keeps what it
  // held.
  if (fingerprint && p.same) *fingerprint = copy_fingerprint(here);
  // Optional values are compared, so a head that is missing on just one side also counts as
  // behind.
  p.behind = here.head != there.head;
  if (auto why = check_move_compatibility(here, there, label, "this computer")) {
    if (!p.blocked) p.blocked = *why;
    return p;
  }
  if (!p.same) {
    std::vector<std::string> changed;
    // Two steps instead of one comparison from head to wtree: a file that the first step adds and
    // the second takes out again would not show in a direct one. Files found in both steps are
    // merged by sort_unique below.
    const std::pair<std::string, std::string> steps[] = {{*here.head, *here.itree}, {*here.itree, *here.wtree}};
    for (const auto& [from, to] : steps) {
      auto part = TRY(list_changed_files(local, "this computer", here.top, from, to, "d"));
      changed.insert(changed.end(), part.begin(), part.end());
    }
    sort_unique(changed);
    auto uncommitted = secret_looking(changed);
    if (!uncommitted.empty())
      p.blocked = "Uncommitted files that look like secrets never leave this computer: " + joined_names(uncommitted) +
                  ". Commit them elsewhere, move them out of the folder, or ignore them, then move again.";
    p.secrets = uncommitted;
    if (p.behind) {
      // With equal heads there are no commits to send, so this screening runs only when they
      // differ.
      auto unpushed = TRY(list_unpushed_files(local, "this computer", here.top, *here.head, there.head));
      auto found = secret_looking(unpushed);
      if (!found.empty() && !p.blocked)
        p.blocked = "Unpushed commits on this computer contain files that look like secrets: " + joined_names(found) +
                    ". The move would push them to origin and the host, so nothing was moved. Take them out of "
                    "those commits (git rebase -i, or git rm --cached and amend), then move again.";
      p.secrets.insert(p.secrets.end(), found.begin(), found.end());
      sort_unique(p.secrets);
    }
    p.changed_total = changed.size();
    // The screening above saw the whole list, and the total is taken before the cut: 350 changed
    // files give changed_total 350 and 200 names.
    if (changed.size() > 200) changed.resize(200);
    p.changed = std::move(changed);
  }
  return p;
}

std::expected<MoveResult, std::string> host_move_push(const SideRunner& local, const SideRunner& host,
                                                      const std::string& home, const MoveRequest& req) {
  // Copies the preflight found the same are named by its own reading.
  std::string same_copy;
  auto pre = TRY(remote_move_state(local, host, home, req, &same_copy));
  if (pre.blocked) return std::unexpected(*pre.blocked);
  MoveResult r;
  r.fingerprint = same_copy;
  r.home = home;
  r.rcwd = pre.rcwd;
  if (req.queen) {
    // mkdir -p accepts a folder that already exists, so chmod is what closes an older one to other
    // users.
    auto mk = TRY(host("mkdir -p " + q(r.rcwd) + " && chmod 700 " + q(r.rcwd), std::nullopt, seconds(kSmallCheck)));
    if (!mk.ok)
      return std::unexpected(r.rcwd + " could not be made private on the host (" + first_line_of(mk.err) + ")");
  }
  for (const auto& t : req.transcripts) {
    // The plan is made anew right before sending, because the one in the preflight is kept only in
    // its written form.
    auto plan = TRY(plan_transcript_copy(host, home, t));
    auto sent = TRY(push_transcript(host, plan));
    r.transcript_bytes += sent;
  }
  // Copies already the same have nothing to move.
  if (pre.repo && !pre.same) {
    // Transcripts have gone out by now. A failure here returns an error, but does not take them
    // back from the host.
    TRY(move_work_tree(Side{local, req.cwd, "this computer"}, Side{host, r.rcwd, "the host"}, host_label(r.rcwd), r));
  }
  return r;
}

std::expected<std::string, std::string> checked_host_home(const MoveRequest& req) {
  auto home = TRY(host_home(req.alias));
  std::vector<std::string> others;
  for (const auto& t : req.transcripts) others.push_back(t.rcwd);
  // The transcripts' own host folders are checked along with the main one, as each may lie
  // elsewhere.
  if (auto refused = check_host_paths(req.alias, req.rcwd, others)) return std::unexpected(*refused);
  return home;
}

std::expected<MovePreflight, std::string> remote_move_preflight(const MoveRequest& req) {
  auto home = TRY(checked_host_home(req));
  return remote_move_state(local_side(), host_side(req.alias), home, req);
}

std::expected<MoveResult, std::string> remote_move_group(const MoveRequest& req) {
  auto home = TRY(checked_host_home(req));
  return host_move_push(local_side(), host_side(req.alias), home, req);
}

}  // namespace ondrel::move

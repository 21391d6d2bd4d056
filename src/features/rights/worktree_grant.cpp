/*
 * Turns a branch and a holder into a worktree by running one shell script, here or on a host, and
 * reading its marker lines. The values are checked first, then filled into the script; the printed
 * answer becomes a grant or a refusal, and a host's granted path is checked once more. The holder
 * record is built separately, before the grant, because the script takes its fields.
 */
#include "features/rights/worktree_grant.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/attach/session_identity.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/host_session.hpp"
#include "features/rights/checks.hpp"
#include "features/rights/worktree_shell.hpp"
#include "features/session_lifecycle/host_scripts.hpp"

namespace ondrel::rights {

namespace {

bool is_marker(std::string_view line) { return line.size() > 1 && line.starts_with("@@"); }

}  // namespace

// Only the first segment is dropped, so feat/a/b becomes a-b and the result is one folder name
// without a slash.
std::string worktree_slug(std::string_view branch) {
  if (auto slash = branch.find('/'); slash != std::string_view::npos) branch.remove_prefix(slash + 1);
  std::string s(branch);
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

// Reads line by line until the first deciding marker: @@err, @@held, @@jail or @@wt. Lines that
// are no known marker are skipped, so stray output before the marker does no harm. Warnings
// gathered on the way are returned only with a grant, and must be printed before @@wt to be seen.
std::expected<WorktreeGrant, Failure> parse_grant_answer(std::string_view answer) {
  auto lines = lifecycle::answer_lines(answer);
  std::optional<std::string> warn;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line == "@@err") {
      std::string rest;
      for (size_t k = i + 1; k < lines.size(); ++k) rest += std::string(lines[k]) + "\n";
      return std::unexpected("The worker's worktree could not be made: " + std::string(text::trim(rest)));
    }
    if (line == "@@warn") {
      // The text is taken only when it is not itself a marker: with @@warn directly followed by
      // @@wt, the grant line must stay for the next round.
      if (i + 1 < lines.size() && !lines[i + 1].empty() && !is_marker(lines[i + 1])) {
        warn = warn ? *warn + "\n" + std::string(lines[i + 1]) : std::string(lines[i + 1]);
        ++i;
      }
      continue;
    }
    if (line == "@@held") {
      // The lines after @@held are read by position: holder's name, state, worktree path. A
      // missing or empty one falls back to general wording.
      std::string name = i + 1 < lines.size() && !lines[i + 1].empty() ? std::string(lines[i + 1]) : "another session";
      std::string place = i + 3 < lines.size() && lines[i + 3].starts_with('/')
                              ? "The worktree " + std::string(lines[i + 3])
                              : std::string("That worktree");
      // Only a holder that is past starting gets ErrorCode::held below; this refusal carries no
      // such code, since waiting may be enough.
      if (i + 2 < lines.size() && lines[i + 2] == "starting")
        return std::unexpected(place + " is held by " + name +
                               ", which is starting; try again in up to 2 minutes. A session writes only its own "
                               "worktree.");
      return std::unexpected(Failure(ErrorCode::held, place + " is held by " + name +
                                                          ", which still runs there; a session writes only its own. "
                                                          "Give this one another branch, or end " +
                                                          name + " first."));
    }
    if (line == "@@jail")
      return std::unexpected("The worktree would be outside ~/src and ~/ondrel-orchestrator on the host.");
    if (line == "@@wt") {
      std::string path = i + 1 < lines.size() ? std::string(lines[i + 1]) : "";
      if (!path.starts_with('/')) return std::unexpected("the worktree folder is unknown");
      // The created flag needs @@new on the line right after the path; without it the grant counts
      // as an existing worktree granted again.
      return WorktreeGrant{path, i + 2 < lines.size() && lines[i + 2] == "@@new", warn};
    }
  }
  return std::unexpected("The worker's worktree could not be made (no answer).");
}

std::expected<WorktreeGrant, Failure> grant_worker_worktree(const std::optional<std::string>& host,
                                                            const std::string& folder, const std::string& branch,
                                                            const HolderInfo& holder) {
  // The branch goes into the script and into git's arguments: it is checked
  // before any script is built, here and for a host.
  if (!is_safe_branch_name(branch))
    return std::unexpected("\u201c" + branch + "\u201d is not a branch name the app creates.");
  lifecycle::Place place{lifecycle::non_local_host(host), folder};
  if (place.host) {
    if (!is_valid_host_name(*place.host)) return std::unexpected("invalid host");
    if (!is_valid_remote_path(folder)) return std::unexpected(outside_allowed_sentence(folder, *place.host));
  }
  // The values are given by position, so their order must match GrantValues. The branch passed its
  // check above, and the slug derives from it; the holder's texts are cleaned here instead.
  GrantValues v{lifecycle::folder_value(place),
                branch,
                worktree_slug(branch),
                clean_holder_value(holder.session),
                clean_holder_value(holder.name),
                clean_holder_value(holder.app),
                holder.pid,
                clean_holder_value(holder.tmux)};
  // The answer is read from the output alone: a grant printed before the
  // link dropped still stands, and a link that dropped first is no answer.
  auto answer = TRY(
      lifecycle::run_place_script(place, grant_script(v), std::chrono::seconds(90), /*ssh_failure_told=*/false));
  auto grant = parse_grant_answer(answer);
  // The path comes from the host's output, not from the folder checked earlier, so it has to pass
  // the same rule before anyone uses it.
  if (grant && place.host && !is_valid_remote_path(grant->path))
    return std::unexpected(outside_allowed_sentence(grant->path, *place.host));
  return grant;
}

HolderInfo worker_holder_record(const std::optional<std::string>& host, std::string_view id,
                                const std::optional<std::string>& name) {
  // The name the caller gives (even an empty one), else the one the page
  // gave the session, so the other session is told whose worktree it is.
  std::string shown = name ? *name : session_display_name(id).value_or("");
  // A given empty name stays empty in the record; the fallback is for a session with neither a
  // given nor a displayed name.
  if (!name && shown.empty()) shown = "another session";
  if (!lifecycle::non_local_host(host)) return new_holder_info(id, shown);
  return new_holder_info_full(id, shown, "cloud", tmux_safe_name(id));
}

}  // namespace ondrel::rights

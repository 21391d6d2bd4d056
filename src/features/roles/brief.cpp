/*
 * Composes the brief as one string and then edits that string. role_brief_text adds the heading,
 * the skill, the skill names, the rules, a closing and the cloud paragraph, and afterwards runs
 * removal and replacement passes over the whole result. The closing comes from task_closing when
 * there is a shared task and otherwise from tidy_closing, which picks its wording from the facts.
 * The passes match exact, case-sensitive text, so rewording a sentence here or in a role can stop
 * a pass from finding it.
 */
#include "features/roles/brief.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "features/remote/state_files.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

constexpr std::string_view kHandOver = "Hand-over:";

// Whether the character that begins at `at` is white space (any Unicode
// white space, as trimming takes it).
bool space_at(std::string_view s, size_t at) {
  // Bytes that do not decode count as no space, so a full stop before them does not end a
  // sentence.
  const text::Utf8Step step = text::decode_utf8(s, at);
  return step.ok && text::is_unicode_space(step.cp);
}

void replace_all(std::string& s, std::string_view find, std::string_view with) {
  // An empty search text is found at every position, so the loop below would never end.
  if (find.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the search text is
  // not expanded again.
  for (size_t at = s.find(find); at != std::string::npos; at = s.find(find, at + with.size()))
    s.replace(at, find.size(), with);
}

// A task's session hands its result to the task: each hand-over sentence of
// the skill goes, up to its full stop (the white space after it stays).
std::string skill_without_hand_overs(std::string skill) {
  // "Fix it. Hand-over: push v1.2 to x. Then stop." becomes "Fix it. Then stop.": the spaces
  // before the marker go, and the dot in v1.2 is passed over because no white space follows it.
  // Every round erases a marker, so the loop ends.
  for (size_t at = skill.find(kHandOver); at != std::string::npos; at = skill.find(kHandOver)) {
    size_t start = at;
    while (start > 0 && skill[start - 1] == ' ') --start;
    // Without a closing full stop, everything to the end of the skill goes, later lines included.
    size_t end = skill.size();
    for (size_t dot = skill.find('.', at); dot != std::string::npos; dot = skill.find('.', dot + 1))
      if (dot + 1 == skill.size() || space_at(skill, dot + 1)) {
        end = dot + 1;
        break;
      }
    skill.erase(start, end - start);
  }
  return std::string(text::trim(skill));
}

// A solo session hands nothing over: each hand-over sentence goes, to the
// end of its sentence or its line.
std::string without_hand_overs(std::string_view rest) {
  std::string out;
  for (size_t at = rest.find(kHandOver); at != std::string_view::npos; at = rest.find(kHandOver)) {
    std::string_view kept = rest.substr(0, at);
    while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
    out += kept;
    // The earliest of three ends wins: ". " is dropped whole, while ".\n" and a bare line break
    // leave the line break in place, so a rule that lacks a full stop cannot swallow the next one.
    // "Do A. Hand-over: x. Do B." becomes "Do A. Do B.".
    size_t end = rest.size();
    if (size_t p = rest.find(". ", at); p != std::string_view::npos) end = std::min(end, p + 2);
    if (size_t p = rest.find(".\n", at); p != std::string_view::npos) end = std::min(end, p + 1);
    if (size_t p = rest.find('\n', at); p != std::string_view::npos) end = std::min(end, p);
    rest = rest.substr(end);
    // The joining space goes between this round's kept text and the rest:
    // two hand-overs in a row leave one space, not two.
    if (!kept.empty() && kept.back() != '\n' && !rest.empty() && rest.front() != '\n') out += ' ';
  }
  out += rest;
  return out;
}

// The earlier id a role still goes by on the agent bus, if any.
std::string_view bus_id(std::string_view id) {
  // The lookup runs backwards through role_profile_alias: the first earlier name that maps to this
  // id is the answer. The view points at a literal and stays valid after the return.
  for (std::string_view earlier : {"coder", "reviewer", "release", "docs"})
    if (role_profile_alias(earlier) == id) return earlier;
  return {};
}

bool is_read_only(const Role& role) {
  auto has = [&](std::string_view tool) { return std::ranges::find(role.deny, tool) != role.deny.end(); };
  // Both tools must be denied; a role that may still use one of them is told to save or commit its
  // work.
  return has("Edit") && has("Write");
}

// Pieces of the sentence that tidy_closing builds around them, so they carry no closing
// punctuation. The views point at string literals and own nothing.
struct TidyParts {
  std::string_view before_done, remove, last_line;
};

// The order of the cases matters. A read-only role comes first, whatever the git facts are,
// because it has nothing to commit; then a folder without git; then a remote that answered, ahead
// of a host's remote, where the wording asks for a commit and then a push. With git as the only
// true fact the last case applies, and a commit is enough.
TidyParts tidy_parts(const Role& role, const BriefFacts& f) {
  constexpr std::string_view kFiles = "the temporary files, test servers, tmux sockets and processes you created";
  constexpr std::string_view kWorktrees =
      "the temporary worktrees, branches, test servers, tmux sockets and processes you created";
  if (is_read_only(role))
    return {
        "Change nothing in the project before you say done (no stray files; scratch output stays in your "
        "scratchpad)",
        f.git ? kWorktrees : kFiles, "DONE: <the result in one line>"};
  if (!f.git)
    return {
        "Save your changes in the project folder before you say done (no stray files; scratch output stays in "
        "your scratchpad)",
        kFiles, "DONE: <what you changed>"};
  if (f.remote_answers)
    return {
        "Commit and push your work before you say done (nothing uncommitted, no stray files in the repo; scratch "
        "output stays in your scratchpad); if the push fails, the work is still done: say so in your last line",
        kWorktrees, "DONE: <branch> <sha>"};
  if (f.host_remote)
    return {
        "Commit your work on your branch before you say done (nothing uncommitted, no stray files in the repo; "
        "scratch output stays in your scratchpad), then push it; if the push fails, the work is still done: say "
        "so in your last line",
        kWorktrees, "DONE: <branch> <sha>"};
  return {
      "Commit your work on your branch before you say done (nothing uncommitted, no stray files in the repo; "
      "scratch output stays in your scratchpad); the commit is enough here",
      kWorktrees, "DONE: <branch> <sha>"};
}

// This replaces the whole of tidy_closing, so a task brief carries no GitLab or GitHub notes. The
// small h in "hand-over:" matters: without_hand_overs looks for "Hand-over:" with a capital and
// would cut this sentence from a solo brief.
std::string task_closing(uint64_t task) {
  const std::string n = std::to_string(task);
  return "You work on shared task #" + n +
         ". When the work is done, hand the result to the task with ctx_tasks (submit it with evidence; when you were "
         "asked to verify it, give your verdict). That is your whole hand-over: hand nothing to other roles, and push "
         "nothing (the task needs no push, and this folder may have no remote you can push to). Keep things tidy, "
         "always: leave your changes in this folder with no stray files (scratch output stays in your scratchpad), "
         "remove the temporary files, test servers, tmux sockets and processes you created, and leave no background "
         "job running. End with one line \"DONE: <the result in one line>\" (for example \"DONE: submitted task #" +
         n +
         "\"), or \"BLOCKED: <why>\" only when the result could not go to the task, so the orchestrator can close "
         "your session; do not linger after that.";
}

std::string tidy_closing(const Role& role, const BriefFacts& f) {
  const TidyParts p = tidy_parts(role, f);
  std::string out = "Keep things tidy, always: ";
  out += p.before_done;
  out += "; remove ";
  out += p.remove;
  out += ", and leave no background job running. ";
  if (f.solo) out += "Your result goes to the person in this chat; hand nothing over to other roles. ";
  out += "End with one line \"";
  out += p.last_line;
  out += "\" (or \"BLOCKED: <why>\" only when the work itself could not be done) ";
  out += f.solo ? "so the person sees the result" : "so the orchestrator can close your session";
  out += "; do not linger after that.";
  // The two notes are independent; a repository with remotes at both gets both.
  if (f.gitlab)
    out +=
        "\n\nGitLab: run glab always with -R <group/repo> (glab cannot tell the project from an ssh-aliased "
        "remote), except glab api, which takes no -R: name the project in the path (glab api "
        "projects/<id>/...); open a merge request with git push -o merge_request.create -o "
        "merge_request.target=main.";
  if (f.github)
    out += "\n\nGitHub: use gh for pull requests and issues (gh pr create --base main); push your branch first.";
  return out;
}

// The pairs are applied from top to bottom over the finished brief, each seeing the result of
// those before it. The array size is fixed: an extra pair does not compile until the 14 is raised,
// and a removed one leaves an empty pair that replace_all skips.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kWithoutGit{{
    {"commit on your branch in your own worktree.", "save your changes in the project folder."},
    {"commit on your branch.", "save your changes in the project folder."},
    {"Hand-over: your branch and commit go to", "Hand-over: your changes go to"},
    {", committed on your branch.", ", saved in the project folder."},
    {"someone else's commit:", "someone else's changes:"},
    {"on the exact commit you were given", "on the exact version you were given"},
    {"when the commit must not go on", "when the changes must not go on"},
    {"Read the diff of the branch or commit you were given against its base", "Read the changes you were given"},
    {"when the work must not merge", "when the work must not go on"},
    {"Merging accepted, gate-green work into main or the integration line is part of the work (never force)",
     "Bringing accepted, gate-green work together is part of the work"},
    {"merged or abandoned branches, stale worktrees, finished sessions, orphaned pages",
     "finished sessions, orphaned pages, stale scratch files"},
    {"(merged into main, task closed, no commits for the agreed time)",
     "(task closed, no changes for the agreed time)"},
    {"from the repo", "from the project"},
    {"in the repo", "in the project"},
}};

}  // namespace

std::string build_host_paragraph(std::string_view host) {
  const std::string name(host);
  return "Where you run: this computer (the machine the Ondrel app runs on, through the host pool), not on " + name +
         ". This computer has little memory to spare: heavy Rust/cargo builds (cargo build, cargo test of whole "
         "crates, release builds, cargo fast) belong on " +
         name + "; ask the Rovur to run them there. Here keep to cargo check and filtered tests.";
}

std::string role_brief_text(const Role& role, const BriefFacts& facts, std::optional<uint64_t> task) {
  const std::string build_host = build_host_alias();
  std::string out = "Your role in Ondrel: " + role.name + " (" + role.id;
  if (auto bus = bus_id(role.id); !bus.empty()) out += "; on the agent bus: " + std::string(bus);
  out += ").";

  // Trimming first means that a skill of white space alone adds no empty paragraph.
  std::string skill(text::trim(role.skill));
  // With a task, only the skill loses its hand-overs at this point; the rules keep theirs unless
  // the session is also solo.
  if (task) skill = skill_without_hand_overs(std::move(skill));
  if (!skill.empty()) out += "\n\n" + skill;

  if (!role.skills.empty()) {
    out += "\n\nOndrel skills to load: ";
    for (size_t i = 0; i < role.skills.size(); ++i) out += (i ? ", " : "") + role.skills[i];
    out += ".";
  }
  if (!role.rules.empty()) {
    out += "\nRules:";
    for (const auto& rule : upgrade_bus_rule(role.rules)) out += "\n- " + rule;
  }
  out += "\n\n";
  out += task ? task_closing(*task) : tidy_closing(role, facts);

  if (role.cloud)
    out +=
        "\n\nYou may start your own helper sessions with a role through the cloud tools (cloud_start_session "
        "with role; cloud_roles lists them). The orchestrator's authority rules apply. Close every helper you "
        "started (cloud_close_session) as soon as its part is done, and delete a folder you created once it is "
        "empty (cloud_folder delete).";
  // This runs after the rules and closing are in place, so hand-over sentences in them go too. It
  // comes before the git wording below, which rewrites one hand-over sentence and would otherwise
  // work on text about to be removed.
  if (facts.solo) out = without_hand_overs(out);

  replace_all(out, "ask the Rovur or the lead there", "ask the orchestrator or the lead there");
  // The space before the bracket belongs to the match: with the alias box1, "builds (e.g. on box1)
  // there" becomes "builds there".
  replace_all(out, " (e.g. on " + build_host + ")", "");
  replace_all(out, "Rovur's", "orchestrator's");
  replace_all(out, "The Rovur", "The orchestrator");
  replace_all(out, "the Rovur", "the orchestrator");
  // The bare word catches the forms the lines above did not. The heading is part of the text, so a
  // role name that contains the word changes as well.
  replace_all(out, "Rovur", "orchestrator");
  if (!facts.git)
    for (const auto& [find, with] : kWithoutGit) replace_all(out, find, with);
  return out;
}

}  // namespace ondrel

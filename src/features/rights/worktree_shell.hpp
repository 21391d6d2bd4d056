// The shell text that worker worktrees run on the machine that holds them:
// the holder-file library (process and lock checks, reading a holder), the
// merge-driver set-up, the warm copies of a new worktree, and the three
// scripts built from them (grant, read, clear). Every script answers in
// "@@" marker lines; values are single-quoted by the callers.
#pragma once

#include <string>
#include <string_view>

namespace ondrel::rights {

// pstart, psecs, psame, palive, lkstale, lktake, lockon, hread, hlive.
std::string holder_library();
// drivers <folder>: runs the project's merge-driver set-up and prints
// "@@warn" and one line for drivers that .gitattributes names but git
// does not know.
std::string drivers_function();
// wcp, wblob, wtool and warm <worktree>.
std::string warm_functions();

// The values a grant script starts with, already cleaned and cut; `folder`
// is shell text (quoted here, "$d0" on a host).
struct GrantValues {
  std::string folder, branch, slug, session, name, app, pid, tmux;
};
std::string grant_script(const GrantValues& v);

// Reads the holder: "@@err" and a reason, "@@none" and "lock=<state>", or
// "@@holder" and the lines session=, name=, app=, pid=, tmux=, at=,
// state=, lock=. `folder` is shell text as for the grant; `shown` is the
// folder as the caller named it ("~/src/x" on a host), used in the reasons.
std::string read_holder_script(const std::string& folder, std::string_view shown);
// Clears the holder under its lock when it still names `session` and
// `at`: "@@cleared", "@@none", "@@changed" or "@@err" and a reason.
std::string clear_holder_script(const std::string& folder, std::string_view shown, std::string_view session,
                                std::string_view at);

}  // namespace ondrel::rights

// Role lookup and the role brief: the built-in roles' texts composed for
// each kind of folder and session, and the role_brief command with folder
// facts learnt from a real repository, a folder without git and a host.
#include "features/roles/brief.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_api/app_state.hpp"
#include "base/process.hpp"
#include "features/remote/state_files.hpp"
#include "features/roles/brief_facts.hpp"
#include "features/roles/roles.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SshRig;

// Looks a role up in the built-in registry and hands back a copy, so a test may edit it without
// touching the registry. An unknown id records a failure and yields an empty Role, which lets the
// test run on to its other checks.
Role builtin(std::string_view id) {
  for (auto& r : default_roles_registry().roles)
    if (r.id == id) return r;
  ADD_FAILURE() << "no built-in role " << id;
  return {};
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Composes the brief as for a folder about which nothing is known and a session without a shared
// task, unless a test passes its own facts or task number.
std::string brief(const Role& role, BriefFacts facts = {}, std::optional<uint64_t> task = std::nullopt) {
  return role_brief_text(role, facts, task);
}

TEST(RoleLookup, FindsByIdThenByAlias) {
  Sandbox d;
  // The first entry is spelled as a pair so that the element type is fixed; the bare braces after
  // it then convert to the same type. The last two rows show that an id is also found under its
  // own name.
  for (auto [name, id] : {std::pair{"reviewer", "code_reviewer"},
                          {"docs", "technical_writer"},
                          {"release", "release_manager"},
                          {"coder", "developer"},
                          {"tester", "tester"},
                          {"researcher", "researcher"}}) {
    auto r = find_role(d.root, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->id, id);
  }
  // Matching is exact: the empty name, a capital letter and a leading space each miss, and a miss
  // is nullopt.
  for (const char* none : {"", "Coder", " developer", "nobody"}) EXPECT_EQ(find_role(d.root, none), std::nullopt);
  EXPECT_EQ(role_profile_alias("developer"), "developer");
  EXPECT_EQ(role_profile_alias("Coder"), "Coder");

  // A stored coder wins over the developer its alias names.
  RoleRegistry reg = default_roles_registry();
  // Built from the tester, with the alias as its id and a name of its own, so the check below can
  // tell the stored role from the developer.
  Role coder = builtin("tester");
  coder.id = "coder";
  coder.name = "Old coder";
  reg.roles.push_back(coder);
  // find_role reads the registry under the same root, so the new role has to be saved before it
  // can be found.
  ASSERT_TRUE(save_roles_registry(d.root, reg));
  EXPECT_EQ(find_role(d.root, "coder")->name, "Old coder");
  // The stored coder takes over just its own id; developer still resolves to itself.
  EXPECT_EQ(find_role(d.root, "developer")->id, "developer");
}

TEST(RoleLookup, WorkerProfilesAndTheSessionCopy) {
  EXPECT_TRUE(is_worker_profile(builtin("planner")));
  // A developer stored under its alias still counts as a worker.
  Role coder = builtin("developer");
  coder.id = "coder";
  EXPECT_TRUE(is_worker_profile(coder));
  for (const char* id : {"researcher", "ops", "check"}) EXPECT_FALSE(is_worker_profile(builtin(id))) << id;
  // The profile is a condition of its own: the same developer stops being a worker once its
  // profile is gone.
  Role bare = builtin("developer");
  bare.profile.reset();
  EXPECT_FALSE(is_worker_profile(bare));

  // role_for_session gets the role, the model asked for and a flag, and returns a role plus an
  // optional model choice. With an ondrel source and the flag set, the role's opus stays and
  // sonnet is dropped. With the flag unset, the role's model is emptied and sonnet comes back as
  // the choice.
  Role provided = builtin("developer");
  provided.source = ModelSource::ondrel;
  provided.model = "opus";
  auto kept = role_for_session(provided, "sonnet", true);
  EXPECT_EQ(kept.role.model, "opus");
  EXPECT_EQ(kept.model_choice, std::nullopt);
  auto chosen = role_for_session(provided, "sonnet", false);
  EXPECT_EQ(chosen.role.model, "");
  EXPECT_EQ(chosen.model_choice, "sonnet");
  // For a role with its own source the flag no longer suppresses the choice: sonnet is returned
  // although the flag is set.
  provided.source = ModelSource::own;
  EXPECT_EQ(role_for_session(provided, "sonnet", true).model_choice, "sonnet");
}

// A task number changes two parts of the brief: the Hand-over sentence is cut from the skill text,
// and the closing paragraph sends the result to the task. The planner shows both, the other roles
// the edges of the cut.
TEST(RoleBrief, SharedTaskCutsHandOversAndClosesOnTheTask) {
  const std::string planner = brief(builtin("planner"), {}, 42);
  EXPECT_FALSE(has(planner, "Hand-over:"));
  EXPECT_TRUE(has(planner, "You write task notes only, never code.\n\nOndrel skills to load: ondrel.")) << planner;
  EXPECT_TRUE(has(planner, "\n\nYou work on shared task #42. When the work is done, hand the result to the task"));
  EXPECT_TRUE(
      planner.ends_with("(for example \"DONE: submitted task #42\"), or \"BLOCKED: <why>\" only when the "
                        "result could not go to the task, so the orchestrator can close your session; do "
                        "not linger after that."))
      << planner;
  EXPECT_FALSE(has(planner, "Keep things tidy, always: Change"));

  // The cut ends at the full stop; the two line feeds before the pixel bar stay.
  const std::string designer = brief(builtin("designer"), {}, 7);
  EXPECT_TRUE(has(designer, "never touch the locked tests.\n\nPIXEL BAR")) << designer;
  EXPECT_FALSE(has(designer, "Hand-over:"));

  // The cut ends at the first full stop followed by white space of any
  // kind, or by the end of the text.
  Role r = builtin("tester");
  // Rules and skills are emptied so that the task paragraph follows the skill text directly;
  // starts_with can then pin the exact characters the cut leaves.
  r.rules.clear();
  r.skills.clear();
  struct Case {
    std::string skill, kept;
  };
  // In each row the space before Hand-over goes with the cut, while the white space after the
  // closing full stop stays, be it a no-break space, an ideographic space or a tab. The dot inside
  // v1.2 is followed by a digit, so the cut runs on to the stop after "on" and leaves "A.", the
  // tab and "B.".
  for (const Case& c : {
           Case{"A. Hand-over: one.\u00A0Two. End.", "A.\u00A0Two. End."},
           Case{"A. Hand-over: one.\u3000Two.", "A.\u3000Two."},
           Case{"A. Hand-over: v1.2 goes on.\tB.", "A.\tB."},
           Case{"A. Hand-over: the end.", "A."},
       }) {
    r.skill = c.skill;
    const std::string text = brief(r, {}, 3);
    EXPECT_TRUE(text.starts_with("Your role in Ondrel: Tester (tester).\n\n" + c.kept + "\n\nYou work on")) << text;
  }
}

TEST(RoleBrief, TidyParagraphFollowsTheFolder) {
  const Role dev = builtin("developer");
  // The remote is known but is not marked as answering, so the tidy paragraph settles for a
  // commit. The GitHub paragraph hangs on the github fact alone and is still added.
  const std::string github = brief(dev, {.git = true, .has_remote = true, .github = true});
  EXPECT_TRUE(github.starts_with("Your role in Ondrel: Developer (developer; on the agent bus: coder).\n\n"));
  EXPECT_FALSE(has(github, "Rovur"));
  EXPECT_TRUE(has(github,
                  "\nRules:\n- Coordinate over the Ondrel agent bus (ctx_agent); ask the orchestrator or "
                  "the lead there, not the person."));
  // One long string pins the order of the paragraphs as well as their wording: tidy, then GitHub,
  // then the helper sessions.
  EXPECT_TRUE(has(github,
                  "Keep things tidy, always: Commit your work on your branch before you say done (nothing "
                  "uncommitted, no stray files in the repo; scratch output stays in your scratchpad); the "
                  "commit is enough here; remove the temporary worktrees, branches, test servers, tmux "
                  "sockets and processes you created, and leave no background job running. End with one "
                  "line \"DONE: <branch> <sha>\" (or \"BLOCKED: <why>\" only when the work itself could not "
                  "be done) so the orchestrator can close your session; do not linger after that.\n\nGitHub: "
                  "use gh for pull requests and issues (gh pr create --base main); push your branch "
                  "first.\n\nYou may start your own helper sessions"))
      << github;

  struct Case {
    BriefFacts facts;
    std::string_view wanted;
  };
  // Each row sets the facts that decide one phrase. remote_answers asks for a push outright,
  // host_remote for a push with a condition after it, and no facts at all for saving in the folder
  // and a DONE line without branch or sha. gitlab adds its paragraph even though git is not set.
  for (const Case& c : {
           Case{{.git = true, .remote_answers = true}, "Keep things tidy, always: Commit and push your work before"},
           Case{{.git = true, .host_remote = true}, "scratch output stays in your scratchpad), then push it; if the"},
           Case{{}, "Save your changes in the project folder before you say done"},
           Case{{}, "End with one line \"DONE: <what you changed>\""},
           Case{{.gitlab = true}, "\n\nGitLab: run glab always with -R <group/repo>"},
       })
    EXPECT_TRUE(has(brief(dev, c.facts), c.wanted)) << c.wanted;
  const std::string plain = brief(dev);
  EXPECT_FALSE(has(plain, "commit on your branch in your own worktree."));
  EXPECT_FALSE(has(plain, "in the repo"));

  // This role's brief has no rules, so the heading must be absent too. The git fact also alters
  // the cleanup list: worktrees and branches in a repository, temporary files without one.
  const std::string check = brief(builtin("check"), {.git = true});
  EXPECT_FALSE(has(check, "Rules:"));
  EXPECT_TRUE(has(check, "Keep things tidy, always: Change nothing in the project before you say done"));
  EXPECT_TRUE(has(check, "; remove the temporary worktrees, branches,"));
  EXPECT_TRUE(has(check, "\"DONE: <the result in one line>\""));
  EXPECT_TRUE(has(brief(builtin("check")), "; remove the temporary files, test servers,"));
}

TEST(RoleBrief, SoloSessionsHandNothingOver) {
  // Walks the whole built-in registry, so a role added later with a hand-over in its text is
  // covered without a change here.
  for (const Role& role : default_roles_registry().roles) {
    const std::string text = brief(role, {.git = true, .solo = true});
    EXPECT_FALSE(has(text, "Hand-over:")) << role.id;
    EXPECT_TRUE(has(text,
                    "Your result goes to the person in this chat; hand nothing over to other roles. End with "
                    "one line"))
        << role.id;
    EXPECT_TRUE(has(text, "so the person sees the result; do not linger after that.")) << role.id;
  }
  Role r = builtin("tester");
  // The first hand-over ends at the full stop after "to x". The second has no full stop on its
  // line, so its cut ends at the line feed and spares "Last."; the line feeds on both sides stay
  // and form the blank line expected below.
  r.skill = "First. Hand-over: to x. Then more.\nHand-over: all of it\nLast.";
  r.rules.clear();
  r.skills.clear();
  EXPECT_TRUE(
      brief(r, {.solo = true}).starts_with("Your role in Ondrel: Tester (tester).\n\nFirst. Then more.\n\nLast."))
      << brief(r, {.solo = true});
  // Two hand-overs in a row leave one space between what stays.
  r.skill = "A. Hand-over: x. Hand-over: y. B";
  EXPECT_TRUE(brief(r, {.solo = true}).starts_with("Your role in Ondrel: Tester (tester).\n\nA. B\n\n"))
      << brief(r, {.solo = true});
}

TEST(RoleBrief, BlankSkillShortBusRuleAndTheBuildHost) {
  Role r = builtin("ops");
  // Gives the next check its meaning: if the built-in skill did not hold this aside about the
  // build host, its absence from the brief would prove nothing.
  EXPECT_TRUE(has(r.skill, " (e.g. on " + build_host_alias() + ")"));
  EXPECT_FALSE(has(brief(r), "(e.g. on "));
  // A skill of white space alone adds no paragraph, so the heading is followed at once by the
  // skills line.
  r.skill = " \n\t ";
  // The stored rule is the short form; the brief must carry on after it with how to reach the
  // orchestrator.
  r.rules = {std::string(kShortBusRule)};
  const std::string text = brief(r);
  EXPECT_TRUE(text.starts_with("Your role in Ondrel: Ops (ops).\n\nOndrel skills to load: ondrel.\nRules:\n- "))
      << text;
  EXPECT_TRUE(has(text,
                  "(ctx_agent); ask the orchestrator or the lead there, not the person. To reach the "
                  "orchestrator: ctx_agent action post"));
  // The whole paragraph is compared, because the host name is filled in at two places and both
  // must follow the argument.
  EXPECT_EQ(build_host_paragraph("box"),
            "Where you run: this computer (the machine the Ondrel app runs on, through the host pool), not on box. "
            "This computer has little memory to spare: heavy Rust/cargo builds (cargo build, cargo test of whole "
            "crates, release builds, cargo fast) belong on box; ask the Rovur to run them there. Here keep to cargo "
            "check and filtered tests.");
}

// Runs git inside dir by putting -C in front of the arguments. A failed ASSERT leaves this helper
// but not the calling test; its message is git's error output if git ran, or else the error of the
// run itself.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto run = process::run(process::Command::argv("git", args));
  ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
}

// The roles commands on a dispatcher of their own, with an AppState whose data lies in the
// sandbox. The sandbox is declared first, so it is destroyed after the dispatcher.
struct BriefCommand {
  Sandbox d;
  Dispatcher disp;
  BriefCommand() {
    EXPECT_TRUE(register_feature(disp, "roles"));
    disp.manage(std::make_shared<AppState>(AppState::create(d.root / "data", "h", "a", 1)));
  }
  testing::CommandAnswer call(Json body) { return testing::call_command(disp, "role_brief", std::move(body)); }
  // The brief answered for these arguments.
  std::string text(Json body) {
    // A refused call records a failure and returns the error text, so the checks on the brief that
    // follow fail with something readable.
    auto a = call(std::move(body));
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? a.value().get<std::string>() : a.text;
  }
};

// Here the facts are not handed in: the command is given a role, a folder and options, and the
// wording of the brief shows what it learnt about them.
TEST(RoleBriefCommand, FactsOfALocalFolder) {
  BriefCommand c;
  auto unknown = c.call({{"id", "x"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "No role \u201cx\u201d.");

  // A GitHub origin rewritten to a bare repository beside it answers; the
  // forges are those of the addresses git lists, so it names no GitHub
  // until a remote there is listed.
  const fs::path bare = c.d.root / "bare.git", repo = c.d.root / "repo";
  fs::create_directories(repo);
  // This bare repository plays the remote that can answer without a network.
  git(c.d.root, {"init", "-q", "--bare", bare.string()});
  git(repo, {"init", "-q"});
  git(repo, {"remote", "add", "origin", "https://github.com/acme/app.git"});
  // insteadOf makes git put the bare path in place of this address, both when it connects and when
  // it lists remotes. The origin therefore answers, but is listed as a local path.
  git(repo, {"config", "url." + bare.string() + ".insteadOf", "https://github.com/acme/app.git"});
  const std::string answering = c.text({{"id", "coder"}, {"cwd", repo.string()}});
  EXPECT_TRUE(has(answering, "Commit and push your work before you say done")) << answering;
  EXPECT_FALSE(has(answering, "\n\nGitHub: use gh"));
  // The rewrite rule matches addresses that begin with the app.git one. This one does not, so git
  // lists it unchanged and the next brief sees GitHub, in the same repository that was asked
  // before.
  git(repo, {"remote", "add", "upstream", "https://github.com/acme/up.git"});
  EXPECT_TRUE(has(c.text({{"id", "coder"}, {"cwd", repo.string()}}), "\n\nGitHub: use gh"));

  // An origin that cannot be reached (the answer of a repository is kept
  // for minutes, so this is another one).
  const fs::path lost = c.d.root / "lost";
  fs::create_directories(lost);
  git(lost, {"init", "-q"});
  // gone.git is never created, so asking this origin fails and the brief settles for a commit.
  git(lost, {"remote", "add", "origin", (c.d.root / "gone.git").string()});
  EXPECT_TRUE(has(c.text({{"id", "developer"}, {"cwd", lost.string()}}), "the commit is enough here"));

  fs::create_directories(c.d.root / "plain");
  // An existing folder without git gets the wording for saved changes, and solo turns the closing
  // line towards the person.
  const std::string plain = c.text({{"id", "developer"}, {"cwd", (c.d.root / "plain").string()}, {"solo", true}});
  EXPECT_TRUE(has(plain, "DONE: <what you changed>"));
  EXPECT_TRUE(has(plain, "so the person sees the result"));
  EXPECT_TRUE(has(c.text({{"id", "developer"}, {"cwd", (c.d.root / "missing").string()}}), "DONE: <what you changed>"));
  // No folder has a NUL in its name: nothing is known of it, and the brief
  // is still given.
  EXPECT_TRUE(has(c.text({{"id", "developer"}, {"cwd", std::string("/tmp/a\0b", 8)}}), "DONE: <what you changed>"));
  const std::string task = c.text({{"id", "developer"}, {"task", 9}});
  EXPECT_TRUE(has(task, "You work on shared task #9."));

  EXPECT_FALSE(has(task, "Where you run:"));
  // A blank onMac still asks for the paragraph and falls back to the configured alias, whereas the
  // call above, without the key, got none.
  const std::string blank = c.text({{"id", "developer"}, {"onMac", "  "}});
  EXPECT_TRUE(blank.ends_with("\n\n" + build_host_paragraph(build_host_alias())));
  EXPECT_TRUE(has(blank, "ask the Rovur to run them there"));
  // The name is trimmed before use, so " box " gives the paragraph for box.
  EXPECT_TRUE(c.text({{"id", "developer"}, {"onMac", " box "}}).ends_with(build_host_paragraph("box")));
  // A host name outside the rule never reaches ssh.
  EXPECT_TRUE(
      has(c.text({{"id", "developer"}, {"cwd", "/x"}, {"host", "-oProxyCommand=x"}}), "DONE: <what you changed>"));
}

TEST(RoleBriefCommand, FactsOfAFolderOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string s = rig->scratch();
  // Prepares two repositories on the host: app with a GitLab origin, solo with no remote.
  rig->host_bash("cd ~/" + s +
                 " && mkdir -p brief/app brief/solo && cd brief/app && git init -q && "
                 "git remote add origin git@gitlab.com:acme/app.git && cd ../solo && git init -q");
  BriefCommand c;
  rig->use();
  const std::string with_remote = c.text(
      {{"id", "developer"}, {"cwd", "~/" + s + "/brief/app"}, {"host", SshRig::kAlias}});
  // A remote seen on a host gives the push wording with a condition, as in the host_remote row
  // above, and its address still decides the forge.
  EXPECT_TRUE(has(with_remote, "scratch output stays in your scratchpad), then push it;")) << with_remote;
  EXPECT_TRUE(has(with_remote, "\n\nGitLab: run glab"));
  const std::string no_remote = c.text(
      {{"id", "developer"}, {"cwd", "~/" + s + "/brief/solo"}, {"host", SshRig::kAlias}});
  EXPECT_TRUE(has(no_remote, "the commit is enough here")) << no_remote;
  // A host that refuses the connection yields no facts; the brief is given all the same, in its
  // wording for a folder without git.
  EXPECT_TRUE(
      has(c.text({{"id", "developer"}, {"cwd", "/x"}, {"host", SshRig::kRefused}}), "DONE: <what you changed>"));
}

}  // namespace
}  // namespace ondrel

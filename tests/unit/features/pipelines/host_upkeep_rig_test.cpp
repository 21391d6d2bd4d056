// Keeping accepted requests up to date on a host: the upkeep runs through
// the host file service over ssh to the test server, against a bare origin
// on the host that the project reaches under its forge address.
#include <gtest/gtest.h>

#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/pipelines/pipelines.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::pipelines {
namespace {

using testing::SshRig;

// origin.git with main and three branches made from one base:
// feat/x changes the package.json test line that main also changes,
// feat/y changes the source file that main also changes,
// feat/z makes the derived-files script fail.
struct HostUpkeep {
  ondrel::HostFileService host_files;
  explicit HostUpkeep(SshRig* rig) : rig(rig) {
    dir = rig->home() + "/" + rig->scratch() + "/upkeep";
    rig->host_bash("set -e\nD=" + dir +
                   "\nrm -rf $D && mkdir -p $D && cd $D\n"
                   "git init -q --bare -b main origin.git && git clone -q origin.git work 2>/dev/null && cd work\n"
                   "git config user.name t && git config user.email t@t.invalid\n"
                   "printf '{\\n  \"name\": \"app\",\\n  \"scripts\": {\\n    \"test\": \"lint && unit\"\\n  }\\n}\\n' "
                   "> package.json\n"
                   "echo a > a.c && echo > derived.txt && mkdir scripts\n"
                   "printf 'import subprocess\\nfiles = subprocess.run([\"git\", \"ls-files\"], capture_output=True, "
                   "text=True).stdout.split()\\n"
                   "open(\"derived.txt\", \"w\").write(\" \".join(f for f in files if f != \"derived.txt\") + "
                   "\"\\\\n\")\\n' > scripts/derivations.py\n"
                   "git add -A && git commit -qm base && git push -q origin HEAD:main\n"
                   "git checkout -q -b feat/x && sed -i 's/unit/unit \\&\\& e2e/' package.json && echo x > x.c\n"
                   "git add -A && git commit -qm x && git push -q origin feat/x\n"
                   "git checkout -q main && git checkout -q -b feat/y && echo y > a.c && git commit -qam y && git push "
                   "-q origin feat/y\n"
                   "git checkout -q main && git checkout -q -b feat/z && printf 'import sys\\nsys.exit(2)\\n' > "
                   "scripts/derivations.py\n"
                   "git commit -qam z && git push -q origin feat/z\n"
                   "git checkout -q main && sed -i 's/lint/lint \\&\\& types/' package.json && echo m > a.c\n"
                   "git commit -qam main && git push -q origin main\n"
                   "cd .. && git clone -q origin.git project && cd project\n"
                   "git remote set-url origin https://gitlab.com/acme/app.git\n"
                   "git config url.$D/origin.git.insteadOf https://gitlab.com/acme/app.git\n");
    project = dir + "/project";
  }

  std::string origin(const std::string& what) const {
    std::string out = rig->host_bash("git -C " + dir + "/origin.git " + what);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  forges::Mr request(const std::string& branch) const {
    forges::Mr r;
    r.branch = branch;
    r.target = "main";
    r.sha = origin("rev-parse " + branch);
    return r;
  }
  std::string worktrees() const {
    return rig->host_bash("git -C " + project + " worktree list --porcelain | grep -c '^worktree '");
  }

  SshRig* rig;
  std::string dir, project;
};

TEST(HostUpkeepRig, MergesPushesAndStopsOnTheHost) {
  HostFileService host_files;
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostUpkeep h(rig);

  // The test lines are united, the derived file regenerated, both pushed.
  forges::Mr x = h.request("feat/x");
  UpdateOutcome out = host_update(host_files, SshRig::kAlias, h.project, x);
  auto* pushed = std::get_if<Pushed>(&out);
  ASSERT_TRUE(pushed) << (std::holds_alternative<Failed>(out)  ? std::get<Failed>(out).reason
                          : std::holds_alternative<Retry>(out) ? std::get<Retry>(out).reason
                                                               : "conflict");
  EXPECT_EQ(pushed->resolved, std::vector<std::string>{"package.json"});
  EXPECT_EQ(pushed->head, h.origin("rev-parse feat/x"));
  EXPECT_NE(h.origin("show feat/x:package.json").find("\"test\": \"lint && types && unit && e2e\""), std::string::npos);
  EXPECT_EQ(h.origin("show feat/x:derived.txt"), "a.c package.json scripts/derivations.py x.c");
  EXPECT_EQ(h.origin("log -2 --format=%s feat/x"),
            "Regenerate derived files after merging origin/main (Ondrel)\n"
            "Merge origin/main into feat/x (Ondrel: keep accepted work up to date)");

  // A source conflict and a failing script push nothing; a stale head is
  // tried again later.
  forges::Mr y = h.request("feat/y");
  out = host_update(host_files, SshRig::kAlias, h.project, y);
  ASSERT_TRUE(std::holds_alternative<Conflict>(out));
  EXPECT_EQ(std::get<Conflict>(out).files, std::vector<std::string>{"a.c"});
  EXPECT_EQ(h.origin("rev-parse feat/y"), y.sha);

  forges::Mr z = h.request("feat/z");
  out = host_update(host_files, SshRig::kAlias, h.project, z);
  ASSERT_TRUE(std::holds_alternative<Failed>(out));
  EXPECT_EQ(std::get<Failed>(out).reason,
            "scripts/derivations.py regenerate failed (exit 2) after the merge, nothing pushed: no output");
  EXPECT_EQ(h.origin("rev-parse feat/z"), z.sha);

  z.sha = std::string(40, 'b');
  out = host_update(host_files, SshRig::kAlias, h.project, z);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  EXPECT_EQ(std::get<Retry>(out).reason, "the branch moved since the forge was read");

  z.branch = "a..b";
  out = host_update(host_files, SshRig::kAlias, h.project, z);
  EXPECT_EQ(std::get<Failed>(out).reason, "not a branch the app updates");

  EXPECT_EQ(h.worktrees(), "1\n");

  // What the service refuses to do stays refused: it is not tried again.
  out = host_update(host_files, SshRig::kAlias, "/etc", x);
  ASSERT_TRUE(std::holds_alternative<Failed>(out));
  EXPECT_EQ(std::get<Failed>(out).reason, "outside the jail: /etc");
  rig->host_bash("git -C " + h.project + " remote set-url origin git@example.com:acme/app.git");
  out = host_update(host_files, SshRig::kAlias, h.project, x);
  ASSERT_TRUE(std::holds_alternative<Failed>(out));
  EXPECT_EQ(std::get<Failed>(out).reason, "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)");
}

// The forge program the host lacks is named, with the words the page sorts
// it by.
TEST(HostUpkeepRig, AForgeProgramTheHostLacksIsNamed) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostUpkeep h(rig);
  if (!rig->host_bash("command -v glab || true").empty()) GTEST_SKIP() << "the test server has glab";
  HostFileService host_files;
  auto answer = poll_pipelines(host_files, std::string(SshRig::kAlias), h.project, false);
  auto* failed = std::get_if<PollFailed>(&answer);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "glab is not installed on the host");
}

}  // namespace
}  // namespace ondrel::pipelines

// The host file service's command operations over ssh to the test server:
// a forge tool stand-in and the companion stand-in with its daemon on the
// host, reached through the host-aware helpers.
#include <gtest/gtest.h>

#include <filesystem>

#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/service.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

// Prepares the host account for one test and cleans it up again. The destructor runs commands
// through `rig`, so the rig has to outlive this object.
struct RigHost {
  ondrel::HostFileService host_files;
  explicit RigHost(SshRig* rig) : rig(rig) {
    dir = rig->home() + "/" + rig->scratch() + "/ops";
    std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
    rig->host_bash(
        "mkdir -p ~/.local/bin " + dir + "/app " + dir + "/lib && cd " + dir +
        "/app && git init -q && git remote add origin https://github.com/acme/app.git\n"
        "printf '#!/bin/sh\\nprintf \"%%s|\" \"$(basename \"$0\")\" \"$@\"; echo \"$GH_HOST\"\\n' > ~/.local/bin/gh\n"
        "chmod +x ~/.local/bin/gh");
    // The companion stand-in, copied to the host account.
    rig->host_bash("cp '" + standin + "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
  }
  ~RigHost() {
    // The daemon outlives the command that started it, so it is ended through its pid file,
    // provided that file is not empty. The closing `true` lets the cleanup succeed when no daemon
    // ever ran.
    rig->host_bash(
        "[ -s ~/.ondrel/daemon.pid ] && kill \"$(cat ~/.ondrel/daemon.pid)\"; "
        "rm -f ~/.local/bin/gh ~/.local/bin/ondrel; true");
  }
  SshRig* rig;
  std::string dir;
};

TEST(HostOpsRig, ForgeAndCompanionOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  RigHost h(rig);
  auto gh = host_forge_call(h.host_files, SshRig::kAlias, h.dir + "/app",
                            {"gh", "pr", "diff", "12", "-R", "acme/app", "--color", "never"});
  ASSERT_TRUE(gh) << gh.error();
  EXPECT_EQ(gh->code, 0);
  // The last word comes from GH_HOST, not from an argument: the service took the forge's host from
  // the folder's origin and set it for the tool.
  EXPECT_EQ(gh->out, "gh|pr|diff|12|-R|acme/app|--color|never|github.com\n");
  EXPECT_EQ(host_forge_call(h.host_files, SshRig::kAlias, h.dir + "/app", {"gh", "pr", "close", "12", "-R", "acme/app"})
                .error()
                .sentence,
            "gh pr close is not offered");
  // The host is named in the arguments, yet the call is refused, because the folder itself must
  // have an origin on a forge.
  EXPECT_EQ(host_forge_call(h.host_files, SshRig::kAlias, h.dir + "/lib",
                            {"gh", "api", "--hostname", "github.com", "user"})
                .error()
                .sentence,
            "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)");

  // No daemon yet: bus lists come from the tool's command line.
  auto cli = host_bus_lists(h.host_files, SshRig::kAlias, {h.dir + "/app", h.dir + "/lib"}, 30);
  ASSERT_TRUE(cli) << cli.error();
  ASSERT_EQ(cli->size(), 2u);
  // Answers keep the order of the roots, so the second belongs to lib.
  EXPECT_EQ((*cli)[1].value()["project_root"], h.dir + "/lib");
  EXPECT_EQ((*cli)[1].value()["via"], "cli");

  // The scenario is written before the start and lists the add route but no remove route. The loop
  // waits for the socket for up to 100 times 0.05 s, about 5 s, since a call made too early would
  // find no service.
  rig->host_bash(
      "echo '{\"routes\":[{\"kind\":\"queens.list\",\"method\":\"POST\",\"path\":\"/v1/local/queens\"}]}' "
      "> ~/.ondrel/standin-scenario.json && ~/.local/bin/ondrel serve --daemon 2>/dev/null; "
      "for i in $(seq 100); do [ -S ~/.ondrel/daemon.sock ] && break; sleep 0.05; done");
  auto queen = hostfs_call(h.host_files, SshRig::kAlias,
                           Json{{"op", "queens"}, {"action", "add"}, {"session_id", "queen-0001"}, {"name", "Lead"}},
                           {}, false);
  ASSERT_TRUE(queen) << queen.error();
  EXPECT_EQ(queen->head["status"], 200);
  EXPECT_EQ(json::parse(queen->body).value()["body"], (Json{{"session_id", "queen-0001"}, {"name", "Lead"}}));
  auto gone = hostfs_call(h.host_files, SshRig::kAlias,
                          Json{{"op", "queens"}, {"action", "remove"}, {"session_id", "queen-0001"}}, {}, false);
  ASSERT_TRUE(gone) << gone.error();
  // Removing has a route of its own that this daemon does not list. That comes back as `absent` in
  // a successful reply, so a caller can tell an old tool from a failed call.
  EXPECT_EQ(gone->head["absent"], "the host's Ondrel does not offer Orchestrator registration (3.12.3 or newer)");
}

}  // namespace
}  // namespace ondrel

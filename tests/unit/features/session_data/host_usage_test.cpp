// The usage answer of a conversation on a host: its transcript comes over
// through the host file service and counts like a local one; a host that
// cannot be read, or a conversation it has no transcript of, gives the
// starting answer.
#include "features/session_data/host_usage.hpp"

#include <gtest/gtest.h>

#include "base/places.hpp"
#include "features/companion/usage/transcript_scan.hpp"
#include "features/companion/usage/usage.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/remote/ssh.hpp"
#include "features/session_data/transcript.hpp"
#include "support/ssh_rig.hpp"
#include "support/transcript_lines.hpp"

namespace ondrel::session_data {
namespace {

using testing::SshRig;
using testing::tool_use_line;

TEST(HostUsage, CountsTheHostTranscript) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  reset_transcript_caches_for_tests();
  reset_transcript_scans_for_tests();
  const std::string cwd = rig->home() + "/" + rig->scratch() + "/usage";
  const std::string id = "0a1b2c3d-0000-4000-8000-0000000000a1";
  const std::string folder = rig->home() + "/.claude/projects/" + project_folder_name(cwd);
  rig->host_bash(
      "mkdir -p '" + folder + "' && printf '%s' '" + tool_use_line("x1", "mcp__ondrel__ctx_read", {{"path", "a.txt"}}) +
      tool_use_line("x2", "mcp__ondrel__ctx_shell", {{"command", "make"}}) +
      tool_use_line("x3", "Read", {{"file_path", cwd + "/b.txt"}}) + "' > '" + folder + "/" + id + ".jsonl'");

  Json u = write_record(session_usage_on_host(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(u["found"], true);
  EXPECT_EQ(u["reads"], 1);
  EXPECT_EQ(u["shell"], 1);
  EXPECT_EQ(u["all_calls"], 3);
  // The companion tool's statistics are not asked for on a host.
  EXPECT_EQ(u["stats"], "");
  EXPECT_TRUE(u["saved"].is_null());
  EXPECT_EQ(u.size(), write_record(SessionUsage{}).size());

  // An unreachable host, or a conversation it has no transcript of.
  EXPECT_EQ(write_record(session_usage_on_host(host_files, SshRig::kRefused, cwd, id)), write_record(SessionUsage{}));
  EXPECT_EQ(write_record(session_usage_on_host(host_files, SshRig::kAlias, cwd, "0a1b2c3d-ffff")),
            write_record(SessionUsage{}));
}

}  // namespace
}  // namespace ondrel::session_data

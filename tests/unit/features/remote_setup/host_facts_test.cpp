// A host's facts read from the set-up script's marker output, and the facts
// and folders of the rig's host for real.
#include "features/remote_setup/host_facts.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

// Marker output with the given sections; others left out.
std::string output(std::initializer_list<std::pair<const char*, const char*>> sections) {
  std::string out;
  for (const auto& [tag, value] : sections) out += std::string("@@") + tag + "\n" + value;
  return out;
}

TEST(HostFacts, RightsLibcAndDiskFromTheMarkers) {
  struct Case {
    const char* uid;
    const char* groups;
    bool admin;
  } rights[] = {{"0\n", "", true},
                {"1000\n", "users docker\n", false},
                {"1000\n", "users wheel\n", true},
                {"1000\n", "sudoers\n", false},
                {"x\n", "admin\n", true},
                {"+1000\n", "users\n", false}};
  for (const auto& c : rights) {
    auto f = host_facts_from_output(output({{"uid", c.uid}, {"groups", c.groups}}));
    EXPECT_EQ(f.admin, c.admin) << c.uid << " " << c.groups;
  }
  EXPECT_EQ(host_facts_from_output(output({{"uid", "+1000\n"}})).uid, 1000u);
  EXPECT_FALSE(host_facts_from_output(output({{"uid", "4294967296\n"}})).uid);

  struct Libc {
    const char* line;
    const char* libc;
  } libcs[] = {{"ldd (Ubuntu GLIBC 2.39-0ubuntu8) 2.39\n", "glibc 2.39"},
               {"musl libc (x86_64)\nVersion 1.2.4\n", "musl"},
               {"MUSL LIBC\n", "musl"},
               {"", ""}};
  for (const auto& c : libcs) EXPECT_EQ(host_facts_from_output(output({{"libc", c.line}})).libc, c.libc) << c.line;

  auto disk = host_facts_from_output(output({{"df", "/dev/sda1 102400 12288 90112 12% /home\n"}}));
  EXPECT_EQ(disk.disk_total, 104857600u);
  EXPECT_EQ(disk.disk_free, 92274688u);
  auto short_df = host_facts_from_output(output({{"df", "/dev/sda1 102400 x\n"}}));
  EXPECT_EQ(short_df.disk_total, 104857600u);
  EXPECT_FALSE(short_df.disk_free);
}

TEST(HostFacts, ToolsLingerFoldersAndLimits) {
  EXPECT_EQ(host_facts_from_output(output({{"pkg", "apt-get\n"}})).pkg, "apt");
  EXPECT_EQ(host_facts_from_output(output({{"pkg", "dnf\n"}})).pkg, "dnf");
  EXPECT_FALSE(host_facts_from_output(output({{"pkg", ""}})).pkg);
  EXPECT_EQ(host_facts_from_output(output({{"linger", "no\n"}})).linger, false);
  EXPECT_EQ(host_facts_from_output(output({{"linger", "yes\n"}})).linger, true);
  EXPECT_FALSE(host_facts_from_output(output({{"linger", ""}})).linger.has_value());
  EXPECT_EQ(host_facts_from_output(output({{"orch", "rovu-zavoz\n"}})).orch, "rovu-zavoz");
  EXPECT_FALSE(host_facts_from_output(output({{"orch", "other\n"}})).orch);
  EXPECT_TRUE(host_facts_from_output(output({{"src", "yes\n"}})).src);

  struct Limits {
    const char* value;
    std::optional<std::string> text;
  } limits[] = {{"infinity infinity ", std::nullopt},
                {"8589934592 2s ", "8 GB RAM \u00b7 CPU 2s/s"},
                {"536870912 infinity ", "0 GB RAM"},
                {"infinity 500ms ", "CPU 500ms/s"},
                {"", std::nullopt}};
  for (const auto& c : limits) EXPECT_EQ(slice_limits_text(c.value), c.text) << c.value;

  // The limits line has no line end: the next marker follows on its line.
  auto f = host_facts_from_output("@@limits\n8589934592 2s @@hostname\nbuild-1\n");
  EXPECT_EQ(f.limits, "8 GB RAM \u00b7 CPU 2s/s");
  EXPECT_EQ(f.hostname, "build-1");
  EXPECT_EQ(f.to_json().dump().substr(0, 9), "{\"user\":\"");
}

// The rig's home is shared by the tests of one run: each starts from a home
// without the folders.
void clear_folders(const testing::SshRig& rig) { rig.host_bash("rm -rf ~/src ~/ondrel-orchestrator ~/rovu-zavoz"); }

TEST(HostFactsOnHost, FactsThenFoldersMadeAndPrivate) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  clear_folders(*rig);
  auto before = host_machine_facts(testing::SshRig::kAlias);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->user, rig->user());
  EXPECT_TRUE(before->uid.has_value());
  EXPECT_TRUE(before->kernel.starts_with("Linux ")) << before->kernel;
  EXPECT_TRUE(before->libc.starts_with("glibc ")) << before->libc;
  EXPECT_TRUE(before->disk_total.has_value());
  EXPECT_TRUE(before->curl);
  EXPECT_FALSE(before->hostname.empty());
  EXPECT_FALSE(before->src);
  EXPECT_FALSE(before->orch);

  ASSERT_TRUE(host_folders_make(testing::SshRig::kAlias));
  auto after = host_machine_facts(testing::SshRig::kAlias);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->src);
  EXPECT_EQ(after->orch, "ondrel-orchestrator");
  EXPECT_EQ(testing::mode_of(rig->home() + "/ondrel-orchestrator"), 0700u);
  ASSERT_TRUE(host_folders_make(testing::SshRig::kAlias));  // again: nothing changes
}

TEST(HostFactsOnHost, TheOlderFolderStaysInUseAndABlockedHomeIsTold) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  clear_folders(*rig);
  rig->host_bash("mkdir -p ~/rovu-zavoz && chmod 755 ~/rovu-zavoz");
  ASSERT_TRUE(host_folders_make(testing::SshRig::kAlias));
  EXPECT_FALSE(std::filesystem::exists(rig->home() + "/ondrel-orchestrator"));
  EXPECT_EQ(testing::mode_of(rig->home() + "/rovu-zavoz"), 0700u);
  auto facts = host_machine_facts(testing::SshRig::kAlias);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->src);
  EXPECT_EQ(facts->orch, "rovu-zavoz");

  // A file where the Orchestrator's folder should go.
  rig->host_bash("rm -rf ~/rovu-zavoz && touch ~/ondrel-orchestrator");
  auto made = host_folders_make(testing::SshRig::kAlias);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("~/src and ~/ondrel-orchestrator could not be made on the host ("))
      << made.error();
  EXPECT_NE(made.error().find("ondrel-orchestrator"), std::string::npos);
  EXPECT_TRUE(made.error().ends_with("\n)")) << made.error();  // mkdir's message as it came
  rig->host_bash("rm -f ~/ondrel-orchestrator");
}

TEST(HostFactsOnHost, AnUnusableAliasRunsNothing) {
  auto facts = host_machine_facts("-oProxyCommand=x");
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), "invalid host");
}

}  // namespace
}  // namespace ondrel

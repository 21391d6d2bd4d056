// The ssh configuration host reader: aliases with the first values that
// apply, includes with their globs, and the limits that hold a looping or
// huge include set.
#include "features/remote/ssh_config_hosts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "features/remote/machine_hosts.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

class SshConfigHosts : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  std::string home = sb.root.string();
  SshHosts read() { return machine_ssh_hosts(home); }
  std::vector<std::string> aliases() {
    std::vector<std::string> names;
    for (auto& h : read().hosts) names.push_back(h.alias);
    return names;
  }
};

TEST_F(SshConfigHosts, MissingMainFileIsSilent) {
  auto r = read();
  EXPECT_TRUE(r.hosts.empty());
  EXPECT_TRUE(r.skipped.empty());
}

TEST_F(SshConfigHosts, ReadsAliasesWithTheFirstValuesThatApply) {
  sb.write(".ssh/config",
           "\xEF\xBB\xBFHostName early\n"
           "Host web db *.corp !bad\n  HostName = 10.0.0.5\n  User ana\n"
           "Host Web\n  HostName=other\n"
           "Host web\n  User bob\n"
           "Host q\n  hostname\t10.0.0.6 # comment\n  user \"\"\n"
           "Match host x\n  HostName matched\n"
           "Host late\n");
  auto r = read();
  ASSERT_EQ(r.hosts.size(), 4u);
  EXPECT_EQ(
      r.to_json().dump(),
      R"({"hosts":[{"alias":"web","hostname":"10.0.0.5","user":"ana"},{"alias":"db","hostname":"10.0.0.5","user":"ana"},)"
      R"({"alias":"q","hostname":"10.0.0.6","user":""},{"alias":"late"}],"skipped":[]})");
}

TEST_F(SshConfigHosts, IncludesComeAfterAndDoNotOverrideEarlierValues) {
  sb.write(".ssh/config", "Include config.d/* ~/.ssh/config\nHost web\n  HostName main\n");
  sb.write(".ssh/config.d/b", "Host web b\n  HostName fromb\n  User ub\n");
  sb.write(".ssh/config.d/a", "Host a\n");
  sb.write(".ssh/config.d/.hidden", "Host hidden\n");
  auto r = read();
  EXPECT_EQ(aliases(), (std::vector<std::string>{"web", "a", "b"}));
  EXPECT_EQ(r.hosts[0].hostname, "main");
  EXPECT_EQ(r.hosts[0].user, "ub");
  EXPECT_TRUE(r.skipped.empty());  // the self-include is passed over silently
}

TEST_F(SshConfigHosts, HostileIncludeSetsAreBounded) {
  // A chain 18 files deep: the file at depth 16 does not follow its Include.
  sb.write(".ssh/config", "Include c1\n");
  for (int i = 1; i <= 17; ++i)
    sb.write(".ssh/c" + std::to_string(i), "Host h" + std::to_string(i) + "\nInclude c" + std::to_string(i + 1) + "\n");
  sb.mkdir(".ssh/dir");
  sb.write(".ssh/huge", "Host huge\n" + std::string(300 * 1024, '#'));
  sb.write(".ssh/bad", "Host bad\xff\n");
  sb.write(".ssh/more", "Include dir huge bad missing\n");
  auto r = read();
  EXPECT_EQ(r.hosts.size(), 16u);
  EXPECT_NE(std::find(r.skipped.begin(), r.skipped.end(), "c17 (includes nested more than 16 deep)"), r.skipped.end());

  sb.write(".ssh/config", "Include more\n");
  auto s = read();
  std::string ssh = (sb.root / ".ssh").string();
  EXPECT_EQ(s.skipped, (std::vector<std::string>{ssh + "/dir (not a regular file)", ssh + "/huge (larger than 256 KiB)",
                                                 ssh + "/bad (not readable)", ssh + "/missing (not readable)"}));

  // 70 included files: the main file and 63 of them are read.
  std::string many;
  for (int i = 0; i < 70; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "m%02d", i);
    sb.write(std::string(".ssh/many/") + name, std::string("Host ") + name + "\n");
  }
  sb.write(".ssh/config", "Include many/*\n");
  auto m = read();
  EXPECT_EQ(m.hosts.size(), 63u);
  EXPECT_EQ(m.skipped.size(), 7u);
  EXPECT_EQ(m.skipped.back(), ssh + "/many/m69 (more than 64 files)");
}

TEST_F(SshConfigHosts, AnyWhiteSpaceEndsTheKeywordAndSplitsArguments) {
  sb.write(".ssh/config", "Host\u00a0web\vdb\n  HostName\v10.0.0.5\n");
  EXPECT_EQ(read().to_json().dump(),
            R"({"hosts":[{"alias":"web","hostname":"10.0.0.5"},{"alias":"db","hostname":"10.0.0.5"}],"skipped":[]})");
}

TEST_F(SshConfigHosts, ABackslashIncludeIsTheArgumentItself) {
  sb.write(".ssh/config", "Include \\x.conf\n");
  EXPECT_EQ(read().skipped, (std::vector<std::string>{"\\x.conf (not readable)"}));
}

TEST_F(SshConfigHosts, TheHostListOffersTheSameAliases) {
  sb.write(".ssh/config", "Include extra\nHost a\n");
  sb.write(".ssh/extra", "Host b *\nHost A\n");
  std::vector<std::string> names;
  for (auto& c : machine_hosts(home)) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(SshGlobMatch, FollowsSshPatterns) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "abc", true},
      {"a*c", "ac", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false},
      {"[^a]x", "cx", true},
      {"[a-c]", "b", true},
      {"[a-]", "-", true},
      {"[ab", "[ab", true},
      {"[ab", "a", false},
      {"A*", "abc", false},
      // One character each, not one byte; a "]" right after "[" closes an empty set.
      {"?.conf", "\u00e9.conf", true},
      {"[\u00e9]", "\u00e9", true},
      {"[a-\u00ff]", "\u00e9", true},
      {"[]x", "[]x", false},
      {"[]a]", "a]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_glob_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace ondrel

// The SSH config alias: the block's rules, and the write that keeps only an
// alias ssh resolves as meant.
#include "features/remote_setup/alias.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "features/remote/ssh.hpp"
#include "features/remote_setup/connect.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// The refusals are compared word for word, so a change of wording in the feature has to be made
// here too.
constexpr const char* kNameSentence = "The alias may hold letters, digits, dots, dashes and underscores.";
constexpr const char* kFieldsSentence = "Host, user or port is not usable.";

TEST(SshAliasBlock, BuildsTheLinesInOrder) {
  // HOME is fixed so that the key path below lies under it and comes out shortened to
  // "~/.ssh/...".
  testing::EnvGuard env("HOME", "/home/ana");
  // Port 22 and a missing key write no line of their own; the next case shows where Port,
  // IdentityFile and IdentitiesOnly go when they are needed.
  EXPECT_EQ(ssh_alias_block({"b", "build.example", "ana", 22, std::nullopt}).value(),
            "# Added by Ondrel\nHost b\n    HostName build.example\n    User ana\n    ServerAliveInterval 15\n");
  EXPECT_EQ(ssh_alias_block({"b_1.x-y", "10.0.0.5", "ana", 2222, "/home/ana/.ssh/id_ed25519_ondrel"}).value(),
            "# Added by Ondrel\nHost b_1.x-y\n    HostName 10.0.0.5\n    User ana\n    Port 2222\n"
            "    IdentityFile ~/.ssh/id_ed25519_ondrel\n    IdentitiesOnly yes\n    ServerAliveInterval 15\n");
  // An empty key path counts as no key.
  EXPECT_EQ(ssh_alias_block({"b", "h", "u", 22, ""})->find("IdentityFile"), std::string::npos);
}

TEST(SshAliasBlock, RefusesWithTheFirstFailingRule) {
  // Each row breaks one rule. A leading dash is refused because ssh could take the word for an
  // option, and a line break in the key path because it would begin a new line in the
  // configuration, here a "Host *" block.
  const struct {
    AliasRequest r;
    const char* sentence;
  } cases[] = {
      {{"-b", "h", "u", 22, {}}, kNameSentence},
      {{"a b", "h", "u", 22, {}}, kNameSentence},
      {{"a@b", "h", "u", 22, {}}, kNameSentence},
      {{"", "h", "u", 22, {}}, kNameSentence},
      {{std::string(129, 'a'), "h", "u", 22, {}}, kNameSentence},
      {{"b", "h", std::string(33, 'u'), 22, {}}, kFieldsSentence},
      {{"b", "h", "-u", 22, {}}, kFieldsSentence},
      {{"b", "h", "u", 0, {}}, kFieldsSentence},
      {{"b", ".h", "u", 22, {}}, kFieldsSentence},
      {{"b", "h", "u", 22, "/k/my key"}, "The key path has spaces."},
      {{"b", "h", "u", 22, "/k/a\nHost *"}, "The key path has spaces."},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_alias_block(c.r).error(), c.sentence) << c.r.name;
}

// ssh reads ~/.ssh from the account's passwd entry, not from HOME, so the
// tests hand ssh their configuration file; the write edits that file.
class SshAliasWrite : public ::testing::Test {
 protected:
  // Must be declared before config, whose initializer reads sb.root.
  testing::Sandbox sb;
  fs::path config = sb.root / "ssh_config";
  void SetUp() override {
    sb.set_env("HOME", sb.root.string());
    set_ssh_config_file(config.string());
  }
  // The configuration file setting outlives a test, so it goes back to the rig's file if there is
  // a rig and is cleared otherwise.
  void TearDown() override {
    if (auto* rig = testing::SshRig::get()) rig->use();
    else set_ssh_config_file(std::nullopt);
  }
  // Counts the copies a write leaves beside the configuration, recognised by their name prefix.
  int backups() {
    int n = 0;
    for (auto& e : fs::directory_iterator(sb.root))
      if (e.path().filename().string().starts_with("ssh_config.cloud-bak-")) ++n;
    return n;
  }
};

TEST_F(SshAliasWrite, AppendsAfterOneEmptyLineAndRefusesATakenName) {
  // sep is what the write must add so that one empty line divides the old text from the new block:
  // "Host a" needs two newlines, "Host a\n" one, and a text that already ends in an empty line
  // none.
  const struct {
    const char* old;
    const char* sep;
  } cases[] = {{"", ""}, {"Host a\n", "\n"}, {"Host a", "\n\n"}, {"Host a\n\n", ""}};
  for (const auto& c : cases) {
    // Removing the file clears the alias of the round before, which would otherwise be refused as
    // taken. The row with empty text writes nothing back, so it also covers a missing file.
    fs::remove(config);
    if (*c.old) testing::write_text(config, c.old);
    auto r = host_ssh_alias_write({"newhost", "127.0.0.1", "ana", 2222, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::read_text(config),
              std::string(c.old) + c.sep + *ssh_alias_block({"newhost", "127.0.0.1", "ana", 2222, std::nullopt}));
  }
  // The last round's file is still there, so the name is taken, although the port differs this
  // time.
  auto again = host_ssh_alias_write({"newhost", "127.0.0.1", "ana", 22, std::nullopt});
  EXPECT_EQ(again.error().sentence, "“newhost” is already an alias in ~/.ssh/config.");
}

// ssh keeps the first value it finds for an option, so an earlier "Host *" wins over lines
// appended at the end.
TEST_F(SshAliasWrite, AnEarlierHostStarLeavesTheFileByteIdentical) {
  const std::string before = "Host *\n  User someone-else\n  Port 2200\n";
  testing::write_text(config, before);
  // Both User and Port would come out wrong here; the sentence names User.
  auto r = host_ssh_alias_write({"newhost", "127.0.0.1", "ana", 22, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence,
            "An earlier Host * or Match in ~/.ssh/config overrides the new alias: User comes out as someone-else (not "
            "ana). Nothing was kept (~/.ssh/config is as it was). Put the lines at the top of the file yourself, or "
            "connect with user@host.");
  EXPECT_EQ(testing::read_text(config), before);
  EXPECT_EQ(backups(), 1);  // the copy made before the write stays

  // A block for port 22 has no Port line, yet the resolved port is still compared, so the
  // inherited 2200 is found.
  testing::write_text(config, "Host *\n  Port 2200\n");
  EXPECT_NE(host_ssh_alias_write({"p", "127.0.0.1", "ana", 22, std::nullopt})
                .error()
                .sentence.find("Port comes out as 2200 (not 22)"),
            std::string::npos);
  testing::write_text(config, "Host *\n  HostName elsewhere.example\n");
  EXPECT_NE(host_ssh_alias_write({"h", "127.0.0.1", "ana", 22, std::nullopt})
                .error()
                .sentence.find("HostName comes out as elsewhere.example (not 127.0.0.1)"),
            std::string::npos);
  // ssh may report the host name in other letter case: still the same.
  testing::write_text(config, "");
  // "Build.Example" has to pass even if ssh answers "build.example".
  EXPECT_TRUE(host_ssh_alias_write({"c", "Build.Example", "ana", 22, std::nullopt}));
}

// The sleep of 20 seconds is longer than the limit of 10 named in the sentence, so this test takes
// about as long as that limit.
TEST_F(SshAliasWrite, AnSshThatDoesNotAnswerUndoesTheLines) {
  // "ssh -G" runs the Match command and is stopped at its limit: nothing is
  // kept, and the answer says the check did not finish.
  const std::string before = "Match exec \"sleep 20\"\n  User someone-else\n";
  testing::write_text(config, before);
  auto r = host_ssh_alias_write({"slow", "127.0.0.1", "ana", 22, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "ssh -G did not finish within 10 s; nothing was kept (~/.ssh/config is as it was).");
  EXPECT_EQ(testing::read_text(config), before);
  // The name is free again.
  testing::write_text(config, "");
  EXPECT_TRUE(host_ssh_alias_write({"slow", "127.0.0.1", "ana", 22, std::nullopt}));
}

TEST_F(SshAliasWrite, AConfigThatCannotBeReadIsRefusedUntouched) {
  // Making a folder inside it turns the configuration path into a directory, which cannot be read
  // as text. No backup is expected, so the refusal comes before the copy is made.
  fs::create_directories(config / "keep");
  auto r = host_ssh_alias_write({"newhost", "127.0.0.1", "ana", 22, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().sentence.find("could not be read"), std::string::npos) << r.error().sentence;
  EXPECT_TRUE(fs::is_directory(config / "keep"));
  EXPECT_EQ(backups(), 0);
}

// Replacing the path by a new file would turn the link into a plain file and leave the real
// configuration without the alias. So both are checked: the link is still a link, and its target
// has the block.
TEST_F(SshAliasWrite, EditsTheRealFileBehindALink) {
  testing::write_text(sb.root / "real/config", "Host a\n");
  fs::create_symlink(sb.root / "real/config", config);
  ASSERT_TRUE(host_ssh_alias_write({"l", "127.0.0.1", "ana", 22, std::nullopt}));
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_TRUE(testing::read_text(sb.root / "real/config").starts_with("Host a\n\n# Added by Ondrel\nHost l\n"));
}

TEST_F(SshAliasWrite, AWrittenAliasConnects) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  // These lines stand before the alias and therefore win, but they set none of the options the
  // block writes, so the alias still resolves as meant. They point ssh at the rig's known hosts.
  auto main_config = sb.write("rig_config", "Host *\n  UserKnownHostsFile " + rig->known_hosts().string() +
                                                "\n  GlobalKnownHostsFile /dev/null\n  HostKeyAlias ondrel-rig-host\n"
                                                "  IdentityAgent none\n  CheckHostIP no\n  UpdateHostKeys no\n");
  // Takes the place of the file chosen in SetUp, so the block is appended to the rig's settings.
  set_ssh_config_file(main_config.string());
  auto r = host_ssh_alias_write(
      {"rigalias", "127.0.0.1", rig->user(), static_cast<uint16_t>(rig->port()), rig->client_key().string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "rigalias");
  // Goes beyond resolving the name: a connection is made through the written block with its user,
  // port and key.
  EXPECT_EQ(run_connection_test("rigalias").diagnosis.kind, "ok");
}

// Six writers change one file at once. If two of them read the same old text, the later write
// would drop the other's block, so each block is looked for whole.
TEST_F(SshAliasWrite, ConcurrentWritesKeepEveryBlock) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i)
    writers.emplace_back([i] {
      // i is captured by value, because the loop goes on changing it while the threads run.
      auto r = host_ssh_alias_write({"par" + std::to_string(i), "127.0.0.1", "ana", 2222, std::nullopt});
      EXPECT_TRUE(r) << (r ? "" : r.error().sentence);
    });
  // The file is read after all writers have ended; the threads must also be joined before the
  // vector is destroyed.
  for (auto& t : writers) t.join();
  const std::string text = testing::read_text(config);
  for (int i = 0; i < 6; ++i)
    EXPECT_NE(text.find(*ssh_alias_block({"par" + std::to_string(i), "127.0.0.1", "ana", 2222, std::nullopt})),
              std::string::npos)
        << i << "\n"
        << text;
}

}  // namespace
}  // namespace ondrel

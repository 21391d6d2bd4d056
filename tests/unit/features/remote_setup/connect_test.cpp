// The connection test: reading ssh's debug output, the diagnosis table, and
// every diagnosis against the real ssh server of the rig.
#include "features/remote_setup/connect.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "features/remote/ssh.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(SshDebugReading, CollectsOfferedKeysMethodsAndTheLastLines) {
  auto r = read_ssh_debug(
      "debug1: Offering public key: /k/a ED25519 SHA256:x explicit\n"
      "debug1: Authentications that can continue: publickey,password\n"
      "debug1: Offering public key: /k/a ED25519 SHA256:x explicit\r\n"
      "debug1: Offering public key: /k/b RSA SHA256:y\n"
      "debug1: Authentications that can continue:  password , keyboard-interactive,\n"
      "l1\nl2\n\nl3\nl4\ndebug1: skip\nl5\nl6\nl7\n   \n");
  EXPECT_EQ(r.offered, (std::vector<std::string>{"/k/a", "/k/b"}));
  EXPECT_EQ(r.methods, (std::vector<std::string>{"password", "keyboard-interactive"}));
  EXPECT_EQ(r.detail, "l2\nl3\nl4\nl5\nl6\nl7");
}

TEST(ConnectionDiagnosis, FirstMatchingRowWins) {
  const struct {
    bool ok;
    std::string text;
    std::vector<std::string> offered, methods;
    const char* kind;
  } cases[] = {
      {true, "Permission denied", {}, {}, "ok"},
      {false, "REMOTE HOST IDENTIFICATION HAS CHANGED\nHost key verification failed.", {}, {}, "hostkey_changed"},
      {false, "Host key for x has changed", {}, {}, "hostkey_changed"},
      {false, "Host key verification failed.", {}, {}, "hostkey_unknown"},
      {false, "no matching host key type found", {}, {}, "hostkey_unknown"},
      {false, "x is known for y, no z", {}, {}, "hostkey_unknown"},
      {false, "Could not resolve hostname h", {}, {}, "dns"},
      {false, "connect to host h port 22: Connection refused", {}, {}, "refused"},
      {false, "Connection timed out during banner exchange", {}, {}, "timeout"},
      {false, "x\ndid not answer within 20 s", {}, {}, "timeout"},
      {false, "Authenticated using \"publickey\" with partial success.", {"/k"}, {"password"}, "two_factor"},
      {false, "Server accepts key: /k", {"/k"}, {"keyboard-interactive"}, "two_factor"},
      {false,
       "Permission denied (password,keyboard-interactive).",
       {},
       {"password", "keyboard-interactive"},
       "password_only"},
      {false, "Permission denied (publickey,password).", {}, {"publickey", "password"}, "no_key"},
      {false, "Permission denied (publickey,password).", {"/k"}, {"publickey", "password"}, "key_refused"},
      {false, "Too many authentication failures", {"/k"}, {}, "key_refused"},
      {false, "something else", {}, {}, "other"},
  };
  for (const auto& c : cases) {
    SshDebugReading reading{c.offered, c.methods, ""};
    EXPECT_EQ(classify_connection(c.ok, c.text, reading, "h").first, c.kind) << c.text;
  }
  SshDebugReading with_detail{{}, {}, "first\nlast words"};
  EXPECT_EQ(classify_connection(false, "?", with_detail, "h").second, "last words");
  EXPECT_EQ(classify_connection(false, "?", {}, "h").second, "h did not let the app in.");
  EXPECT_EQ(classify_connection(true, "", {}, "h").second, "Connected to h.");
}

TEST(ConnectionTest, TargetThatDoesNotReadRunsNothing) {
  for (const char* typed : {"", "   ", "a b", "h:0"}) {
    ConnectResult r = run_connection_test(typed);
    EXPECT_FALSE(r.target);
    EXPECT_EQ(r.diagnosis.kind, "input");
    EXPECT_EQ(r.ms, 0u);
    EXPECT_EQ(r.resolved.port, 0);
    EXPECT_TRUE(r.keys.empty());
  }
}

TEST(ConnectionTest, KeysAreFilesWithTheirPublicHalf) {
  testing::Sandbox sb;
  sb.set_env("HOME", sb.root.string());
  sb.write(".ssh/id_ed25519", "k");
  sb.write(".ssh/id_ed25519.pub", "k");
  sb.write(".ssh/id_rsa", "k");  // no public half
  sb.write(".ssh/id_ed25519_ondrel", "k");
  sb.write(".ssh/id_ed25519_ondrel.pub", "k");
  sb.write("other", "k");
  sb.write("other.pub", "k");
  std::string ssh = (sb.root / ".ssh").string();
  EXPECT_EQ(usable_key_files({(sb.root / "other").string(), ssh + "/id_ed25519", "/nonexistent"}),
            (std::vector<std::string>{(sb.root / "other").string(), ssh + "/id_ed25519", ssh + "/id_ed25519_ondrel"}));
  // A HOME written with a final "/" names the same files.
  sb.set_env("HOME", sb.root.string() + "/");
  EXPECT_EQ(usable_key_files({ssh + "/id_ed25519"}),
            (std::vector<std::string>{ssh + "/id_ed25519", ssh + "/id_ed25519_ondrel"}));
}

// An "ssh -G" stopped at its limit is the answer, not settings read as
// empty: no login is tried on the configuration that hung.
TEST(ConnectionTest, AnSshDashGPastItsLimitIsTheAnswer) {
  testing::Sandbox sb;
  sb.set_env("HOME", sb.root.string());
  testing::SshConfigFor hanging(sb.write("ssh_config", "Match exec \"sleep 20\"\n  Port 2200\n").string());
  ConnectResult r = run_connection_test("box");
  ASSERT_TRUE(r.target);
  EXPECT_EQ(r.diagnosis.kind, "other");
  EXPECT_EQ(r.diagnosis.say, "ssh -G did not finish within 10 s.");
  EXPECT_EQ(r.diagnosis.detail, r.diagnosis.say);
  EXPECT_EQ(r.resolved.hostname, "");
  EXPECT_EQ(r.resolved.port, 0);
  EXPECT_LT(r.ms, 15'000u);
}

// Every diagnosis against the rig's server.
TEST(ConnectionTest, DiagnosesEveryOutcomeAgainstARealServer) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  using R = testing::SshRig;
  const struct {
    std::string target;
    const char* kind;
    std::chrono::seconds connect_limit = std::chrono::seconds(8);
  } cases[] = {
      {R::kAlias, "ok"},
      {R::kUnknownKey, "hostkey_unknown"},
      {R::kChangedKey, "hostkey_changed"},
      {R::kWrongKey, "key_refused"},
      {R::kNoKey, "no_key"},
      {R::kPasswordOnly, "password_only"},
      {R::kTwoFactor, "two_factor"},
      {R::kRefused, "refused"},
      {R::kNowhere, "dns"},
      {R::kSilent, "timeout", std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    ConnectResult r = run_connection_test(c.target, c.connect_limit);
    EXPECT_EQ(r.diagnosis.kind, c.kind) << c.target << ": " << r.diagnosis.detail;
    ASSERT_TRUE(r.target);
    EXPECT_EQ(r.target->host, c.target);
    EXPECT_LT(r.ms, 20'000u);
  }
}

TEST(ConnectionTest, OkCarriesTheSettingsTheKeysAndTheAgentsKeys) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  testing::Sandbox sb;
  sb.set_env("HOME", sb.root.string());  // no keys of its own
  // A real agent holding one key.
  auto agent = process::run(process::Command::argv("ssh-agent", {"-s", "-a", (sb.root / "agent.sock").string()}));
  if (!agent || !agent->success()) GTEST_SKIP() << "no ssh-agent";
  struct AgentStop {
    std::string sock;
    ~AgentStop() { (void)process::run(process::Command::argv("ssh-agent", {"-k"}).env("SSH_AUTH_SOCK", sock)); }
  };
  std::string pid_line = agent->out.substr(agent->out.find("SSH_AGENT_PID=") + 14);
  sb.set_env("SSH_AGENT_PID", pid_line.substr(0, pid_line.find(';')));
  sb.set_env("SSH_AUTH_SOCK", (sb.root / "agent.sock").string());
  AgentStop stop{(sb.root / "agent.sock").string()};
  auto added = process::run(process::Command::argv("ssh-add", {rig->client_key().string()}));
  ASSERT_TRUE(added && added->success());

  ConnectResult r = run_connection_test(testing::SshRig::kAlias);
  EXPECT_EQ(r.diagnosis.kind, "ok") << r.diagnosis.detail;
  EXPECT_EQ(r.diagnosis.say, std::string("Connected to ") + testing::SshRig::kAlias + ".");
  EXPECT_EQ(r.resolved.hostname, "127.0.0.1");
  EXPECT_EQ(r.resolved.port, rig->port());
  EXPECT_TRUE(r.resolved.in_config);
  EXPECT_EQ(r.keys, std::vector<std::string>{rig->client_key().string()});
  EXPECT_EQ(r.agent_keys, 1u);
  EXPECT_EQ(r.diagnosis.offered.size(), 1u);
  auto j = r.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "resolved", "diagnosis", "keys", "agent_keys", "ms"}));
}

}  // namespace
}  // namespace ondrel

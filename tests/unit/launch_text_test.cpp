// The agent tables, launch-line quoting and the companion-tool commands a
// shell session runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "features/launch/profiles.hpp"
#include "features/companion/setup/companion_actions.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/sessions.hpp"
#include "features/remote/shell_text.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;

TEST(AgentDrivers, PlaceholdersFlagAndRegistry) {
  // Each occurrence of the placeholder is replaced, even inside a longer argument, so
  // {model}-{model} becomes opus-opus.
  EXPECT_EQ(expand_model_placeholder({"--model", "{model}", "{model}-{model}"}, "opus"),
            (std::vector<std::string>{"--model", "opus", "opus-opus"}));
  EXPECT_FALSE(claude_agent_flag(false));
  EXPECT_TRUE(claude_agent_flag(true));
  for (const char* name : {"claude-pty", "terminal"})
    EXPECT_EQ(find_agent_driver(name).error(), std::string("The ") + name + " driver is not available in this build.");

  struct Named : AgentDriver {
    std::string n;
    explicit Named(std::string s) : n(std::move(s)) {}
    std::string name() const override { return n; }
  };
  auto first = std::make_shared<Named>("test-driver");
  register_agent_driver(first);
  EXPECT_EQ(find_agent_driver("test-driver").value(), first);
  // Registering under a name already taken replaces the earlier driver; the lookup is compared by
  // pointer, so it must return this very object.
  auto second = std::make_shared<Named>("test-driver");
  register_agent_driver(second);
  EXPECT_EQ(find_agent_driver("test-driver").value(), second);
}

TEST(ShellText, QuotingAndPrefixes) {
  EXPECT_EQ(quote_shell_arg("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_shell_arg("a\nb"), "'a\nb'");
  // BAD-NAME and the empty name are not valid shell variable names: the host prefix leaves both
  // out, the plain prefix keeps them.
  EnvList env{{"GOOD", "it's"}, {"BAD-NAME", "x"}, {"", "y"}};
  EXPECT_EQ(host_env_prefix(env), "GOOD='it'\\''s' ");
  EXPECT_EQ(plain_env_prefix(env), "GOOD='it'\\''s' BAD-NAME='x' ='y' ");
  // This variable is extended, not replaced. The first expansion drops one trailing line break and
  // the second adds one only when the variable is non-empty, so an unset variable yields just X:
  // 1.
  EXPECT_EQ(host_env_prefix({{"ANTHROPIC_CUSTOM_HEADERS", "X: 1"}}),
            "ANTHROPIC_CUSTOM_HEADERS=${ANTHROPIC_CUSTOM_HEADERS%$'\\n'}${ANTHROPIC_CUSTOM_HEADERS:+$'\\n'}'X: 1' ");
  // Double-quote style leaves a plain word bare but must still quote an empty one, or the argument
  // would vanish; single-quote style quotes all three.
  EXPECT_EQ(quoted_arg_list({"a b", "plain", ""}, true), " \"a b\" plain \"\"");
  EXPECT_EQ(quoted_arg_list({"a b", "plain", ""}, false), " 'a b' 'plain' ''");
  // The input ends in a backslash, which has to be doubled or it would escape the closing quote.
  EXPECT_EQ(quote_shell_arg("a\\\"b\\", true), "\"a\\\\\\\"b\\\\\"");
  EXPECT_EQ(quoted_paths_in("/x y", {"a", "b"}), (std::vector<std::string>{"'/x y/a'", "'/x y/b'"}));
  EXPECT_EQ(quoted_words({"claude", "auth"}), (std::vector<std::string>{"'claude'", "'auth'"}));
}

TEST(CompanionActions, FixCommandsAndKeys) {
  std::filesystem::path data = "/d";
  EXPECT_EQ(fix_command_for("doctor-fix", data), "ondrel doctor --fix");
  EXPECT_EQ(fix_command_for("update-to:1.2.3", data), "ondrel update 1.2.3");
  EXPECT_EQ(fix_command_for("update-pin:01.2.3", data),
            "ondrel update --pin 01.2.3 && printf '%s\\n' 01.2.3 > '/d/ondrel-pinned-version'");
  EXPECT_EQ(fix_command_for("update-unpin", data), "ondrel update --unpin && rm -f '/d/ondrel-pinned-version'");
  // Without a data folder there is no pin file to remove, so only the update command is left.
  EXPECT_EQ(fix_command_for("update-unpin", std::nullopt), "ondrel update --unpin");
  for (const char* bad : {"service-stop", "Doctor-fix", "update-to:1.2", "update-to:v1.2.3", "update-pin:1.2.3;rm",
                          "update-to:12345.1.1"})
    EXPECT_FALSE(fix_command_for(bad, data)) << bad;

  // The refused keys are as long as this one, so it is the 8, the capital letter or the prefix
  // that fails them.
  EXPECT_TRUE(is_share_request_key("cns_abcdefghijklmn27"));
  EXPECT_FALSE(is_share_request_key("cns_abcdefghijklmn28"));
  EXPECT_FALSE(is_share_request_key("cns_Abcdefghijklmn27"));
  EXPECT_FALSE(is_share_request_key("xyz_abcdefghijklmn27"));
  EXPECT_TRUE(is_team_id("team-1"));
  EXPECT_FALSE(is_team_id("Team"));
  EXPECT_FALSE(is_team_id("-team"));
}

TEST(TerminalCommands, FirstValidHostAndKeeperFrames) {
  // A first choice of "local" settles the matter: the result is no host, and "box" is not tried.
  EXPECT_EQ(first_valid_host("local", "box"), std::nullopt);
  EXPECT_EQ(first_valid_host(std::nullopt, "-box"), std::nullopt);
  EXPECT_EQ(first_valid_host(std::nullopt, "me@box-1.lan_2"), "me@box-1.lan_2");
  EXPECT_EQ(first_valid_host("a", "b"), "a");

  // A frame is a type byte, a four-byte big-endian length and the payload, here two big-endian
  // 16-bit numbers. The explicit size 9 is needed because the bytes include zeros, which would end
  // a plain C string.
  EXPECT_EQ(encode_resize_frame(0x0102, 0x0304), std::string("\x01\x00\x00\x00\x04\x01\x02\x03\x04", 9));
  EXPECT_EQ(encode_keeper_frame(2, ""), std::string("\x02\x00\x00\x00\x00", 5));
  // BLAKE3("abc") begins 6437b3ac38465133.
  EXPECT_EQ(keeper_key("abc"), "6437b3ac38465133");
  EXPECT_EQ(keeper_key("abc").size(), 16u);
}

TEST(TerminalCommands, KeeperIsLiveOnlyForALiveKeeperOfThisBuild) {
  ondrel::testing::Sandbox sb;
  const auto& dir = sb.root;
  // Forked copies of this program stand in for a keeper and its child.
  auto fork_sleeper = [] {
    // The forked copy waits in pause() for a signal and must leave by _exit, so that it never runs
    // on into the remaining tests.
    pid_t p = fork();
    if (p == 0) {
      pause();
      _exit(0);
    }
    return p;
  };
  pid_t keeper = fork_sleeper(), child = fork_sleeper();
  const std::string key = keeper_key("sess-1");
  auto meta = [&](const std::string& id, long k) {
    return R"({"v":3,"id":")" + id + R"(","keeper":)" + std::to_string(k) + R"(,"child":)" + std::to_string(child) +
           R"(,"resume":1})";
  };
  sb.write(key + ".json", meta("sess-1", keeper));
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "no socket file";
  // An empty plain file is enough to stand in for the socket.
  sb.write(key + ".sock", "");
  EXPECT_TRUE(keeper_is_live(dir, "sess-1"));
  EXPECT_FALSE(keeper_is_live(dir, "sess-2"));
  sb.write(key + ".json", meta("sess-other", keeper));
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "names another session";
  sb.write(key + ".json", meta("sess-1", getpid()));
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "the keeper is this process";
  sb.write(key + ".json", meta("sess-1", keeper));
  kill(child, SIGKILL);
  // A killed child keeps its pid as a zombie until it is waited for, so it is reaped before the
  // check.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(keeper_is_live(dir, "sess-1")) << "its child is gone";
  kill(keeper, SIGKILL);
  waitpid(keeper, nullptr, 0);
  // This takes the hashed key, not the session id, and has to remove both the .json and the .sock
  // file for the folder to end up empty.
  remove_keeper_files(dir, key);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

#include "features/plugins/rows.hpp"

#include <gtest/gtest.h>

#include "features/plugins/config.hpp"
#include "plugins_home.hpp"

using namespace ondrel::plugins;

namespace {
const std::string M(kMask);
}

TEST(PluginsMasking, ValuesShowReferencesAndMaskLiterals) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"12345", M},
      {"${NAME}", "${NAME}"},
      {"${NAME:-fallback}", "${NAME:-fallback}"},
      {"${}", M},
      {"$1ABC", M},
      {"op://vault/item", "op://vault/item"},
      {"Bearer $TOKEN", "Bearer $TOKEN"},
      {"Bearer abc123", M},
      {" env:", " env:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_value(c.value), c.shown) << c.value;
}

TEST(PluginsMasking, ArgumentsMaskSecretFlagsAndAddresses) {
  EXPECT_EQ(mask_args({"--token", "literal", "--port", "8080"}),
            (std::vector<std::string>{"--token", M, "--port", "8080"}));
  EXPECT_EQ(mask_args({"--api-key=abc", "--api-key=${K}"}),
            (std::vector<std::string>{"--api-key=" + M, "--api-key=${K}"}));
  EXPECT_EQ(mask_args({"https://user:pw@h.example/p?access_token=abc&page=2"}),
            std::vector<std::string>{"https://***@h.example/p?access_token=[redacted]&page=2"});
  EXPECT_EQ(mask_args({"ghp_" + std::string(36, 'a'), "keyboard"}), (std::vector<std::string>{M, "keyboard"}));
  // What the application's detectors find beyond token prefixes: a JSON web
  // token, a Hugging Face token.
  EXPECT_EQ(mask_args({"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
                       "hf_abcdefghijklmnopqrstuvwxyz012345"}),
            (std::vector<std::string>{M, M}));
  EXPECT_TRUE(looks_secret("keyboard"));
  EXPECT_FALSE(looks_secret("port"));
}

TEST(PluginsMasking, RedactionLeavesCleanTextByteForByte) {
  for (std::string clean : {"npx -y server", "https://example.com/a?b=c", "Bearer ${TOKEN}", "ünïcode \xff bytes"})
    EXPECT_EQ(redact_secrets(clean), clean);
  EXPECT_NE(redact_secrets("Authorization: Bearer abc.def"), "Authorization: Bearer abc.def");
  EXPECT_EQ(redact_secrets("key AKIAABCDEFGHIJKLMNOP end").find("AKIAABCDEFGHIJKLMNOP"), std::string::npos);
  EXPECT_EQ(redact_secrets("login failed: password=hunter2").find("hunter2"), std::string::npos);
}

// An address's user information ends at "/", a quote or white space, so a
// password holding "#" or "?" is hidden too.
TEST(PluginsMasking, AddressesLoseTheirUserInformation) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"https://bob:pa#ss@host/x", "https://***@host/x"},
      {"https://bob:pa?ss@host/x", "https://***@host/x"},
      {"postgres://bob:hunter2#x@db:5432/app", "postgres://***@db:5432/app"},
      {"https://api.example.com?email=me@example.com", "https://***@example.com"},
      {"https://u:p@h x@y", "https://***@h x@y"},
      {"\"https://u:p@h\" https://v@w/", "\"https://***@h\" https://***@w/"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"https%3A%2F%2Fu%3Ap%40host/x", "https%3A%2F%2F[redacted]%40host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_url(c.text), c.shown) << c.text;
}

TEST(PluginsPaths, HomeBecomesTildeOnlyWhereItStartsAPath) {
  struct Case {
    std::string text, home, shown;
  };
  const Case cases[] = {
      {"/home/u/x", "/home/u", "~/x"},
      {"a /home/u", "/home/u/", "a ~"},
      {"/home/user2", "/home/u", "/home/user2"},
      {"/data/home/u/x", "/home/u", "/data/home/u/x"},
      {"--dir=/home/u/y", "/home/u", "--dir=~/y"},
      {"/home/u", "", "/home/u"},
      // The character before counts by its Unicode class: quotes, dashes and
      // a no-break space open a path, letters and marks do not.
      {"\u201c/home/u/x\u201d", "/home/u", "\u201c~/x\u201d"},
      {"\u00ab/home/u/x\u00bb", "/home/u", "\u00ab~/x\u00bb"},
      {"\u2014/home/u/x", "/home/u", "\u2014~/x"},
      {"a\u00a0/home/u", "/home/u", "a\u00a0~"},
      {"\u00e9/home/u/x", "/home/u", "\u00e9/home/u/x"},
      {"\u0915\u093e/home/u/x", "/home/u", "\u0915\u093e/home/u/x"},
      // A NUL is text like any other character, not its end.
      {std::string("/home/u\0x", 9), "/home/u", std::string("/home/u\0x", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(home_to_tilde(c.text, c.home), c.shown) << c.text;
}

TEST(PluginsPaths, ClaudesFilesFollowItsConfigFolderWhenSet) {
  struct Case {
    std::optional<std::string> dir;
    std::string claude_json, claude_dir;  // relative to home when not absolute
  };
  const Case cases[] = {
      {std::nullopt, ".claude.json", ".claude"},
      {"", ".claude.json", ".claude"},
      {"/opt/c", "/opt/c/.claude.json", "/opt/c"},
      // A folder whose name is not UTF-8 is still the folder.
      {"/tmp/c\xff", "/tmp/c\xff/.claude.json", "/tmp/c\xff"},
  };
  for (const auto& c : cases) {
    ondrel::testing::PluginsHome h;
    h.box.set_env("CLAUDE_CONFIG_DIR", c.dir);
    auto p = h.paths();
    EXPECT_EQ(p.claude_json, h.home / c.claude_json) << c.claude_json;
    EXPECT_EQ(p.claude_dir, h.home / c.claude_dir) << c.claude_dir;
  }
}

TEST(PluginsPaths, FolderWithinByComponentsTextOrRealPath) {
  EXPECT_TRUE(folder_within("/home/u/proj/sub", "/home/u/proj/"));
  EXPECT_FALSE(folder_within("/home/u/project", "/home/u/proj"));
}

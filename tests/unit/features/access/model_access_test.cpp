/*
 * Checks the stored model access settings, the cleaning of a custom base address and the variable
 * names that matter to the agents. The store tests write or save a file in a Sandbox folder and
 * read it back. Damaged content reads as an empty store and stays on disk until a save replaces
 * it; a save goes through a temporary file beside the target, which the folder listings bring to
 * light.
 */
#include "features/access/model_access.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "features/access/agent_access.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

TEST(ModelAccessFile, WritesTheExactFormInByteOrderWithoutTheUnknown) {
  Sandbox box;
  auto path = box.root / "model-access.json";
  // The store has no place for version, so the save below drops it while the map entry survives.
  write_text(path, R"({"version": 3, "map": {"claude": "anthropic"}})");
  auto read = read_model_access(path);
  EXPECT_EQ(read.map.at("claude"), "anthropic");
  EXPECT_TRUE(read.keys.empty() && read.helpers.empty() && read.custom_base.empty());

  read.keys = {"anthropic"};
  ASSERT_TRUE(save_model_access(path, read));
  // The form is fixed to the byte: keys, map, helpers, custom_base in this order, empty ones
  // included, and no newline at the end.
  EXPECT_EQ(read_text(path),
            "{\n  \"keys\": [\n    \"anthropic\"\n  ],\n  \"map\": {\n    \"claude\": \"anthropic\"\n  },\n"
            "  \"helpers\": [],\n  \"custom_base\": \"\"\n}");

  ModelAccessStore many;
  many.map = {{"opencode", "openai"}, {"codex", "openai"}, {"claude", "anthropic"}};
  ASSERT_TRUE(save_model_access(path, many));
  auto text = read_text(path);
  EXPECT_LT(text.find("\"claude\""), text.find("\"codex\""));
  EXPECT_LT(text.find("\"codex\""), text.find("\"opencode\""));
  EXPECT_EQ(read_model_access(path).map, many.map);
}

TEST(ModelAccessFile, ReadsAnythingMistypedOrRepeatedAsTheEmptyStore) {
  // One bad part empties the whole store: the last text has sound keys and a sound map, and the
  // byte order mark before them is enough. The byte FF in the text before it is not valid UTF-8.
  for (const char* text :
       {R"({"keys": ["a"], "keys": ["b"]})", R"({"custom_base": null})", R"({"keys": [1]})", R"({"map": ["claude"]})",
        R"({"map": {"claude": 1}})", R"({"keys": ["a"]} x)", "not json", "[]", "{\"keys\": [\"\xff\"]}",
        "\xEF\xBB\xBF{\"keys\": [\"anthropic\"], \"map\": {\"claude\": \"anthropic\"}}"}) {
    Sandbox box;
    write_text(box.root / "m.json", text);
    auto s = read_model_access(box.root / "m.json");
    EXPECT_TRUE(s.keys.empty() && s.map.empty() && s.helpers.empty() && s.custom_base.empty()) << text;
  }
  Sandbox box;
  EXPECT_TRUE(read_model_access(box.root / "missing.json").keys.empty());
  // Repeats are treated by where they stand: a repeated top-level member empties the store, a
  // repeated agent inside map does not.
  write_text(box.root / "m.json", R"({"map": {"claude": "openai", "claude": "anthropic"}})");
  EXPECT_EQ(read_model_access(box.root / "m.json").map.at("claude"), "anthropic") << "the last value of an agent wins";
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModelAccessFile, LeavesADamagedFileInPlaceUntilTheNextSaveReplacesIt) {
  // Broken JSON, an empty file, and valid JSON with a value of the wrong type.
  for (const char* damaged : {"{\"keys\": [\"anthropic\"], damaged", "", "{\"keys\": [1]}"}) {
    Sandbox box;
    auto path = box.root / "model-access.json";
    write_text(path, damaged);
    EXPECT_TRUE(read_model_access(path).keys.empty()) << damaged;
    EXPECT_EQ(read_text(path), damaged) << "read twice, still in place";
    EXPECT_TRUE(read_model_access(path).keys.empty());
    ModelAccessStore s;
    s.keys = {"openai"};
    ASSERT_TRUE(save_model_access(path, s));
    EXPECT_EQ(read_model_access(path).keys, std::vector<std::string>{"openai"});
    // A single name also means that the save left neither a backup nor its temporary file.
    EXPECT_EQ(names_in(box.root), std::vector<std::string>{"model-access.json"}) << damaged;
  }
}

TEST(ModelAccessFile, AFailedRenameKeepsTheTemporaryFileAndTheNextSaveReplacesIt) {
  Sandbox box;
  auto path = box.root / "model-access.json";
  // A folder at the name that the rename cannot replace.
  write_text(path / "x", "");
  auto failed = save_model_access(path, {});
  ASSERT_FALSE(failed);
  // The message has to describe the failure without naming the file.
  EXPECT_EQ(failed.error().find("model-access"), std::string::npos) << failed.error();
  // The temporary name is fixed, the target plus .tmp, so leftovers cannot pile up: the next save
  // takes the same name again.
  EXPECT_EQ(names_in(box.root), (std::vector<std::string>{"model-access.json", "model-access.json.tmp"}));
  // Frees the target name but leaves the .tmp file, so the next save has to cope with a leftover.
  std::filesystem::remove_all(path);
  ModelAccessStore s;
  s.helpers = {"codex"};
  ASSERT_TRUE(save_model_access(path, s));
  EXPECT_EQ(read_model_access(path).helpers, std::vector<std::string>{"codex"});
  EXPECT_EQ(names_in(box.root), std::vector<std::string>{"model-access.json"});
}

TEST(ModelAccessFile, ChecksTheCustomBaseAddress) {
  const std::string bad(kBadBaseUrl);
  const std::string long_ok = "https://" + std::string(292, 'a');
  // out holds the cleaned address or the error text, so a single comparison serves both outcomes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  http://localhost:8080/v1///  ", "http://localhost:8080/v1"},
      {"http://[::1]", "http://[::1]"},
      {"http://127.0.0.1/", "http://127.0.0.1"},
      {"https://example.test/v1/", "https://example.test/v1"},
      {long_ok, long_ok},
      {long_ok + "a", bad},
      {"http://localhostile.test", bad},
      {"http://example.test", bad},
      {"HTTPS://example.test", bad},
      {"http://LOCALHOST", bad},
      {"https://exa mple.test", bad},
      {"https://exa\xC2\xA0mple.test", bad},
      {"https://exa\tmple.test", bad},
      {"https://exa\xE3\x80\x80mple.test", bad},
      // Separators, not white space.
      {"https://x\x1cy", "https://x\x1cy"},
      {"https://x\x1fy", "https://x\x1fy"},
      {"///", bad},
      {"", bad},
  };
  for (const auto& c : cases) {
    auto r = check_custom_base(c.in);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

TEST(AgentAccessNames, ManagedVariablesAndClaudeOverrideLines) {
  auto names = managed_variable_names();
  // std::unique drops equal neighbours only, so the names must be sorted first; after that neither
  // order nor repeats in the list matter.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                                             "CODEX_API_KEY", "GEMINI_API_BASE_URL", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                                             "GOOGLE_GEMINI_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL"}));

  Sandbox box;
  EnvGuard config("CLAUDE_CONFIG_DIR", (box.root / "config").string());
  // A blank value still counts as set, so this file yields a line. The next one has an array for
  // env and yields none.
  write_text(box.root / "config" / "settings.json", R"({"env": {"ANTHROPIC_BASE_URL": " "}})");
  write_text(box.root / "p" / ".claude" / "settings.json", R"({"env": ["ANTHROPIC_API_KEY"]})");
  write_text(box.root / "p" / ".claude" / "settings.local.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t"}})");
  // The user's file is shown as ~/.claude/settings.json although CLAUDE_CONFIG_DIR points
  // elsewhere.
  EXPECT_EQ(claude_settings_override_lines(box.root / "p"),
            (std::vector<std::string>{"ANTHROPIC_BASE_URL in ~/.claude/settings.json",
                                      "ANTHROPIC_AUTH_TOKEN in .claude/settings.local.json"}));
}

}  // namespace
}  // namespace ondrel::testing

#include "features/companion/usage/usage.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "support/companion_test_support.hpp"
#include "support/transcript_lines.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;
using testing::tool_use_line;
using testing::write_text;

TEST(CompanionUsage, SessionStatsKnownIdsAndWaste) {
  StandinWorld w;
  reset_session_stats_cache_for_tests();
  w.set_env("CLAUDE_CONFIG_DIR", (w.root / "claude").string());
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  const std::string sid = "abc-123";
  std::string folder = project.string();
  // The transcript is found only under a folder named after the project path with each
  // non-alphanumeric byte turned into a dash, so /tmp/w/proj becomes -tmp-w-proj. The cast matters
  // because isalnum is undefined for negative char values.
  for (char& c : folder)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  write_text(w.root / "claude/projects" / folder / (sid + ".jsonl"),
             tool_use_line("x1", "mcp__ondrel__ctx_read", {{"path", "a"}, {"offset", 3}}));
  // app-1 mixes usable and unusable values: a fractional saved reads as null, the number 7 drops
  // out of the session ids, and of the two repeated reads just /b, with 4, comes back.
  w.scenario(Json::parse(R"({"capabilities_cli":{"json":{"kinds":["session.stats"]}},"session_stats":{
    "app-1":{"kind":"session.stats","tokens":{"saved":1.5,"input":900},"ondrel_sessions":["q1",7,"q2"],
             "waste":{"repeated_reads":{"top":[{"path":"/a","reads":3},{"path":"/b","reads":4}]},
                      "failing_commands":{"top":[{"command":"make","failures":3,"last_at":"2024-05-01T00:00:00Z"}]}}},
    "k1":{"kind":"session.stats","tokens":{"saved":10,"input":100}},
    "k2":{"kind":"session.stats","tokens":{"saved":5}}}})"));
  Json u = write_record(session_usage_local(project.string(), sid, "app-1", {}));
  EXPECT_TRUE(u["found"]);
  EXPECT_EQ(u["reads"], 1);
  EXPECT_EQ(u["stats"], "ok");
  EXPECT_TRUE(u["saved"].is_null());
  EXPECT_EQ(u["original"], 900);
  EXPECT_EQ(u["qv_ids"], Json::parse(R"(["q1","q2"])"));
  EXPECT_EQ(u["waste"], Json::parse(R"([{"kind":"failing","target":"make","count":3,"ts":"2024-05-01T00:00:00Z"},
                                        {"kind":"reread","target":"/b","count":4,"ts":""}])"));
  EXPECT_EQ(u.size(), 15u);
  // Nothing read yet: every key with its starting value.
  EXPECT_EQ(record_text(SessionUsage{}),
            R"({"found":false,"reads":0,"searches":0,"shell":0,"recalls":0,"edits":0,"other":0,"kept_out":0,)"
            R"("all_calls":0,"saved":null,"original":null,"qv_ids":[],"waste":[],"stats":"","stats_why":null})");

  // After the loop the list runs old9 to old3, then these five. Dropping "bad id" and "x/y" leaves
  // ten, and the last eight are kept: old7 to old3, k0, k1, k2.
  std::vector<std::string> known = {"bad id", "k0", "k1", "k2", "x/y"};
  for (int i = 3; i < 10; ++i) known.insert(known.begin(), "old" + std::to_string(i));
  // An id of 129 characters is too long, so the known ids are used instead. k2 has saved but no
  // input and adds nothing: 10 and 100 are k1's alone.
  Json fallback = write_record(session_usage_local(project.string(), sid, std::string(129, 'k'), known));
  EXPECT_EQ(fallback["stats"], "ok");
  EXPECT_EQ(fallback["saved"], 10);
  EXPECT_EQ(fallback["original"], 100);
  EXPECT_EQ(fallback["qv_ids"].size(), 8u);
  EXPECT_EQ(fallback["qv_ids"].back(), "k2");
  Json none = write_record(session_usage_local(project.string(), sid, std::string(129, 'k'), {}));
  EXPECT_EQ(none["stats"], "none");
  EXPECT_EQ(none["stats_why"], "This session has no Ondrel session id.");

  size_t runs = w.runs({"session", "stats"}).size();
  session_usage_local(project.string(), sid, "app-1", {});
  EXPECT_EQ(w.runs({"session", "stats"}).size(), runs);  // the key's answer is reused for 15 s
  // An id may have 64 characters but not 65, and the g alone is enough to refuse "abg".
  EXPECT_FALSE(claude_session_id_ok(std::string(65, 'a')));
  EXPECT_FALSE(claude_session_id_ok("abg"));
  EXPECT_TRUE(claude_session_id_ok(std::string(64, '-')));

  // A tool whose command line does not list the read (and whose daemon has
  // no route of it): unsupported, and nothing is run.
  w.scenario({{"no_session_stats", true}});
  reset_session_stats_cache_for_tests();
  // The earlier scenario listed session.stats; without this the remembered list would still make
  // the read look supported.
  forget_cli_kinds_for_tests();
  runs = w.runs({"session", "stats"}).size();
  Json unsupported = write_record(session_usage_local(project.string(), sid, "app-9", {"k1"}));
  EXPECT_EQ(unsupported["stats"], "unsupported");
  EXPECT_EQ(unsupported["stats_why"], "This Ondrel version has no session.stats yet. It comes with a Ondrel update.");
  EXPECT_EQ(w.runs({"session", "stats"}).size(), runs);
}

// Values that are not where they are looked for (a list or a string on the
// way) read as absent; the call answers all the same. The fallback sums wrap.
TEST(CompanionUsage, StatsValuesOfOtherShapesReadAsAbsent) {
  StandinWorld w;
  reset_session_stats_cache_for_tests();
  w.set_env("CLAUDE_CONFIG_DIR", (w.root / "claude").string());
  // In "deep" the saved count is a string, repeated_reads is a list where an object is expected,
  // and failing_commands.top is an object where a list is expected. Only input is usable.
  w.scenario(Json::parse(R"({"capabilities_cli":{"json":{"kinds":["session.stats"]}},"session_stats":{
    "list":{"kind":"session.stats","tokens":[1,2],"waste":[3]},
    "deep":{"kind":"session.stats","tokens":{"saved":"7","input":8},
            "waste":{"repeated_reads":[{"path":"/a","reads":9}],"failing_commands":{"top":{"command":"x"}}}},
    "big1":{"kind":"session.stats","tokens":{"saved":9223372036854775808,"input":9223372036854775809}},
    "big2":{"kind":"session.stats","tokens":{"saved":9223372036854775808,"input":9223372036854775809}}}})"));
  struct Case {
    std::string key;
    std::vector<std::string> known;
    const char* want;  // saved, original, stats and waste of the answer
  };
  const Case cases[] = {
      {"list", {}, R"({"saved":null,"original":null,"stats":"ok","waste":[]})"},
      {"deep", {}, R"({"saved":null,"original":8,"stats":"ok","waste":[]})"},
      {"gone", {"list", "big1", "big2"}, R"({"saved":0,"original":2,"stats":"ok","waste":[]})"},
      {"gone", {"list"}, R"({"saved":null,"original":null,"stats":"none","waste":[]})"},
  };
  for (const auto& c : cases) {
    Json u = write_record(session_usage_local((w.root / "proj").string(), "abc", c.key, c.known));
    Json got = {{"saved", u["saved"]}, {"original", u["original"]}, {"stats", u["stats"]}, {"waste", u["waste"]}};
    EXPECT_EQ(got, Json::parse(c.want)) << c.key << " " << c.known.size();
  }
}

}  // namespace
}  // namespace ondrel

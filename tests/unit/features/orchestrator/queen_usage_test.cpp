/*
 * Writes small transcripts line by line and checks the usage that the reader derives from them.
 * The helper functions build assistant and user lines, and Transcript appends them to a file in
 * its own sandbox and reads it back. Many tests read the same file several times, because the
 * reader keeps its place between calls and must neither lose nor repeat a line. The cases cover
 * token totals, open questions, wakes, hand-offs and the choice between a local and a remote host.
 */
#include "features/orchestrator/queen_usage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/places.hpp"
#include "features/hostfs/service.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::Sandbox;

namespace {

// The start of "today". Fixed times keep the results independent of the clock.
const std::string kSince = "2026-01-02T00:00:00.000Z";
const std::string kToday = "2026-01-02T10:00:00.000Z";

// The arguments have the same order as the fields of UsageTokens: input, cache read, cache write,
// output.
Json usage(uint64_t in, uint64_t read, uint64_t write, uint64_t out) {
  return Json{{"input_tokens", in},
              {"cache_read_input_tokens", read},
              {"cache_creation_input_tokens", write},
              {"output_tokens", out}};
}

// The id is what marks two lines as the same message, so tests repeat it on purpose. A side chain
// line differs only by its isSidechain flag.
Json reply(const std::string& id, Json content, Json u, const std::string& ts = kToday, bool side = false) {
  Json l{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"id", id}, {"content", content}, {"usage", u}}}};
  if (side) l["isSidechain"] = true;
  return l;
}
Json said(const std::string& text) { return Json::array({{{"type", "text"}, {"text", text}}}); }
// Takes a plain string or a list of content items, since a user line may hold either.
Json user(Json content, const std::string& ts = kToday) {
  return Json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", content}}}};
}

// add ends its line and add_raw does not, so a test can leave a line half written. Each stream is
// a temporary that closes at the end of its statement, so the bytes are in the file before the
// next read.
struct Transcript : Sandbox {
  std::string file = path("t.jsonl").string();
  void add(const Json& line) { std::ofstream(file, std::ios::app) << line.dump() << "\n"; }
  void add_raw(const std::string& bytes) { std::ofstream(file, std::ios::app) << bytes; }
  QueenUsage read(const std::string& since = kSince, std::optional<std::string> conv = std::nullopt) {
    auto u = read_transcript_usage(file, since, conv);
    EXPECT_TRUE(u);
    // EXPECT_TRUE does not stop the test, so a failed read goes on with an empty usage instead of
    // touching a missing value.
    return u.value_or(QueenUsage{});
  }
};

}  // namespace

TEST(QueenUsage, TotalsTodayAndDuplicates) {
  Transcript t;
  t.add(reply("m1", said("a"), usage(10, 100, 5, 2), "2026-01-01T23:00:00Z"));  // yesterday
  t.add(reply("m2", said("b"), usage(1, 2, 3, 4)));
  t.add(reply("m2", said("b"), usage(1, 2, 3, 4)));  // the same message again
  t.add(reply("m3", said("c"), usage(0, 0, 0, 1)));
  t.add(reply("m2", said("b"), usage(1, 2, 3, 4)));                // among the last 32: no total, but today again
  t.add(reply("s1", said("d"), usage(7, 7, 7, 7), kToday, true));  // side chain
  Json no_ts = reply("m4", said("e"), usage(1, 0, 0, 0));
  no_ts.erase("timestamp");
  t.add(no_ts);
  QueenUsage u = t.read();
  // m2 enters the totals once, while the side chain and the line without a time count in full.
  // Input is 10 + 1 + 0 + 7 + 1 = 19.
  EXPECT_EQ(u.tokens, (UsageTokens{10 + 1 + 7 + 1, 100 + 2 + 7, 5 + 3 + 7, 2 + 4 + 1 + 7}));
  // m2 is worth 1 + 2 + 3 + 4 = 10. Its direct repeat adds nothing, the one after m3 adds 10
  // again, and m3 adds 1. Yesterday's line, the side chain and the line without a time stay out.
  EXPECT_EQ(u.tokens_today, 10u + 1u + 10u);
  // Cache reads are not fresh, so m2 gives 1 + 3 + 4 = 8.
  EXPECT_EQ(u.fresh_today, 8u + 1u + 8u);
  // The value comes from m4, which sets the context even without a timestamp.
  EXPECT_EQ(u.context_tokens, 1u);  // the side chain does not set it
  EXPECT_EQ(queen_usage_json(u).dump().substr(0, 40), R"({"context_tokens":1,"tokens_today":21,"f)");
}

TEST(QueenUsage, ReadsOnlyCompleteLinesAndContinues) {
  Transcript t;
  t.add(reply("m1", said("a"), usage(1, 0, 0, 1)));
  const std::string half = reply("m2", said("b"), usage(5, 0, 0, 0)).dump();
  // The cut leaves a line without its newline. The reader must leave it alone until the rest
  // arrives, so only m1 counts in the first read.
  t.add_raw(half.substr(0, 20));
  EXPECT_EQ(t.read().tokens.input, 1u);
  // Completes m2, which brings the input to 1 + 5 = 6. The complete line that is not JSON is
  // skipped and does not stop the reading.
  t.add_raw(half.substr(20) + "\nnot json\n");
  EXPECT_EQ(t.read().tokens.input, 6u);
  EXPECT_EQ(t.read().tokens.input, 6u);  // nothing new, nothing counted twice
  EXPECT_EQ(queen_usage_for_session(t.file)->input, 6u);
  // Another day rebuilds from the start; so does a shorter file.
  EXPECT_EQ(t.read("2026-01-03").tokens_today, 0u);
  // The totals do not depend on the day, and a rebuild must replace the old ones: still 6, not 12.
  EXPECT_EQ(t.read("2026-01-03").tokens.input, 6u);
  // The file is now shorter than what was already read, so the old position no longer fits. The
  // result is 2, with nothing carried over from the earlier content.
  std::ofstream(t.file, std::ios::trunc) << reply("m9", said("x"), usage(2, 0, 0, 0)).dump() << "\n";
  EXPECT_EQ(t.read("2026-01-03").tokens.input, 2u);
  // A missing file is a failed read, not a usage of zero.
  EXPECT_FALSE(read_transcript_usage(t.path("missing.jsonl").string(), kSince, std::nullopt));
}

TEST(QueenUsage, CompactionQuestionsAndWakes) {
  Transcript t;
  t.add(reply("m1", said("working"), usage(50, 0, 0, 1)));
  t.add(Json{{"type", "system"}, {"subtype", "compact_boundary"}, {"timestamp", "2026-01-02T11:00:00Z"}});
  QueenUsage u = t.read();
  // The boundary line sets the context from 50 to 0, and it stays there until the next reply
  // brings its own size, 3.
  EXPECT_EQ(u.context_tokens, 0u);
  EXPECT_EQ(u.compacted_at, "2026-01-02T11:00:00Z");
  t.add(reply("m2", said("Which should I take?\n\n1. this\n2. that"), usage(3, 0, 0, 1), "2026-01-02T12:00:00Z"));
  t.add(user("Update from Ondrel\n- worker done"));
  t.add(user(said("Update from Ondrel\n- **Plan tick** due")));
  u = t.read();
  EXPECT_EQ(u.context_tokens, 3u);
  EXPECT_EQ(u.asks_at, "2026-01-02T12:00:00Z");
  // Both wakes count, one written as a string and one as a list of items. The tick is also a wake,
  // so it appears in both of today's counts.
  EXPECT_EQ(u.wakes_since_ask, 2u);
  EXPECT_EQ(u.wakes_today, 2u);
  EXPECT_EQ(u.tick_wakes_today, 1u);
  t.add(user("Take this one"));
  t.add(user("Update from Ondrel\n- another"));  // the person wrote: no longer counted
  EXPECT_EQ(t.read().wakes_since_ask, 2u);
  // The person's message only stops the counting. The question is cleared by the next reply that
  // asks nothing.
  t.add(reply("m3", said("Done."), usage(3, 0, 0, 1)));
  u = t.read();
  EXPECT_EQ(u.asks_at, std::nullopt);
  EXPECT_EQ(u.wakes_since_ask, 0u);
}

TEST(QueenUsage, HandOffAndItsSaving) {
  Transcript t;
  Json call{{"type", "tool_use"},
            {"id", "tu1"},
            {"name", "mcp__ondrel__ctx_knowledge"},
            {"input", {{"action", "remember"}, {"key", "handoff-c7"}, {"value", "..."}}}};
  t.add(reply("m1", Json::array({call}), usage(1, 0, 0, 1), "2026-01-02T13:00:00Z"));
  auto result = [](const char* id, const char* text, bool error) {
    return user(Json::array({{{"type", "tool_result"},
                              {"tool_use_id", id},
                              {"is_error", error},
                              {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}),
                "2026-01-02T13:00:05Z");
  };
  // This result names another call, so it must not confirm the hand-off, although its text reads
  // like a confirmation.
  t.add(result("other", "Remembered [x]", false));
  // Blanks around the conversation key are ignored: " c7 " still matches handoff-c7.
  QueenUsage u = t.read(kSince, " c7 ");
  EXPECT_EQ(u.handoff_at, "2026-01-02T13:00:00Z");
  EXPECT_EQ(u.handoff_saved_at, std::nullopt);
  t.add(result("tu1", "Remembered [handoff-c7]", false));
  // The hand-off has the time of the call and the saving has the time of its result, five seconds
  // later.
  EXPECT_EQ(t.read(kSince, "c7").handoff_saved_at, "2026-01-02T13:00:05Z");
  // Without the conversation key the call is no mark; an error result saves nothing.
  Transcript e;
  e.add(reply("m1", Json::array({call}), usage(1, 0, 0, 1)));
  e.add(result("tu1", "Remembered [handoff-c7]", false));
  EXPECT_EQ(e.read().handoff_at, std::nullopt);
  EXPECT_EQ(e.read().handoff_saved_at, std::nullopt);
  Transcript f;
  f.add(reply("m1", Json::array({call}), usage(1, 0, 0, 1)));
  // An error result uses up the pending call, so the good result after it has nothing left to
  // confirm.
  f.add(result("tu1", "Remembered [handoff-c7]", true));
  f.add(result("tu1", "Remembered [handoff-c7]", false));  // no longer pending
  EXPECT_EQ(f.read(kSince, "c7").handoff_saved_at, std::nullopt);
}

// A call whose id is empty is answered only by a result whose tool_use_id is
// that empty string, never by one without a string id.
TEST(QueenUsage, OnlyAStringToolUseIdAnswersACall) {
  // The category marks this call as a hand-off by itself, so the reads below need no conversation
  // key.
  Json call{{"type", "tool_use"},
            {"id", ""},
            {"name", "mcp__ondrel__ctx_knowledge"},
            {"input", {{"action", "remember"}, {"category", "handoff"}}}};
  struct Case {
    const char* name;
    std::optional<Json> tool_use_id;
    bool saved;
  };
  for (const auto& c : std::vector<Case>{{"missing", std::nullopt, false},
                                         {"a number", Json(0), false},
                                         {"null", Json(nullptr), false},
                                         {"the empty string", Json(""), true}}) {
    Transcript t;
    t.add(reply("m1", Json::array({call}), usage(1, 0, 0, 1), "2026-01-02T13:00:00Z"));
    Json item{{"type", "tool_result"}, {"content", "Remembered [handoff/x]"}};
    // The missing row leaves the member out altogether, which is a different case from a null
    // value.
    if (c.tool_use_id) item["tool_use_id"] = *c.tool_use_id;
    t.add(user(Json::array({item}), "2026-01-02T13:00:05Z"));
    QueenUsage u = t.read();
    EXPECT_EQ(u.handoff_at, "2026-01-02T13:00:00Z") << c.name;
    EXPECT_EQ(u.handoff_saved_at.has_value(), c.saved) << c.name;
  }
}

// However long a line is, its usage counts once it is complete.
TEST(QueenUsage, AVeryLongLineCountsLikeAnyOther) {
  Transcript t;
  std::string line = reply("m1", said("@"), usage(7, 0, 0, 3)).dump();
  // Swaps the single '@' for 64 MiB and 16 bytes of text. The letter x needs no escaping, so the
  // line stays valid JSON.
  line.replace(line.find('@'), 1, std::string((64u << 20) + 16, 'x'));
  t.add_raw(line + "\n");
  // A short line after the long one shows that reading goes on: input 7 + 1 = 8, output 3 + 1 = 4.
  t.add(reply("m2", said("b"), usage(1, 0, 0, 1)));
  QueenUsage u = t.read();
  EXPECT_EQ(u.tokens, (UsageTokens{8, 0, 0, 4}));
  EXPECT_EQ(u.tokens_today, 12u);
}

// A host is taken as given: only a missing, empty or "local" host reads the
// transcript on this computer; any other text goes to the host reader,
// which refuses one that is no host name.
TEST(QueenUsage, OnlyNoHostOrLocalReadsHere) {
  Sandbox box;
  // The local reader looks under this folder, in projects, then the folder name made from cwd. The
  // transcript exists for every row, so a null answer comes from the host alone.
  box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
  const std::string cwd = "/w/app";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000009";
  box.write("projects/" + project_folder_name(cwd) + "/" + id + ".jsonl",
            reply("m1", said("a"), usage(3, 0, 0, 1)).dump() + "\n");
  HostFileService host_files;
  struct Case {
    std::optional<std::string> host;
    bool here;
  };
  for (const auto& c :
       std::vector<Case>{{std::nullopt, true}, {"", true}, {"local", true}, {"   ", false}, {" local ", false}})
    EXPECT_EQ(queen_usage_command(host_files, cwd, id, c.host, kSince, std::nullopt).is_null(), !c.here)
        << (c.host ? "'" + *c.host + "'" : "none");
}

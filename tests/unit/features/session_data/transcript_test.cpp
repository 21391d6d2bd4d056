// The transcript parser and its cached reader on small hand-made lines:
// the shapes the real program seldom or never writes (interrupts, repeated
// uuids, side-chain and meta lines, a cut last line, limits).
#include "features/session_data/transcript.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/sandbox.hpp"

namespace ondrel::session_data {
namespace {

using testing::Sandbox;

// A dump without indentation escapes newlines inside strings, so a record takes up exactly one
// line whatever its text holds.
std::string line(Json j) { return j.dump() + "\n"; }

// The extra keys are merged at the top level and win over the defaults. Passing "message" would
// replace the whole message, not add to it.
std::string user_text(const std::string& text, Json extra = Json::object()) {
  Json j{
      {"type", "user"}, {"timestamp", "2025-06-01T10:00:00.000Z"}, {"message", {{"role", "user"}, {"content", text}}}};
  j.update(extra);
  return line(j);
}

// The default stop reason leaves the turn open; pass "end_turn" to close it. The three token
// counts add up to 10 + 5 + 1 = 16, the number the context check expects.
std::string assistant(Json content, const std::string& stop = "tool_use", Json extra = Json::object()) {
  Json j{{"type", "assistant"},
         {"timestamp", "2025-06-01T10:00:01.000Z"},
         {"message",
          {{"model", "claude-test"},
           {"stop_reason", stop},
           {"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 1}}},
           {"content", content}}}};
  j.update(extra);
  return line(j);
}

Json tool_use(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

// The line has no timestamp and no role, and the error flag is written just when it is set, so the
// parser has to cope without them.
std::string result(const std::string& id, Json content, bool error = false) {
  Json block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (error) block["is_error"] = true;
  return line(Json{{"type", "user"}, {"message", {{"content", Json::array({block})}}}});
}

// Both suites below are aliases of this one fixture. The parser and the reader keep state in the
// process, so it is cleared before a test starts; otherwise cache counts and listed paths would
// depend on which tests ran before.
struct Fixture : ::testing::Test {
  Sandbox box;
  void SetUp() override { reset_transcript_caches_for_tests(); }
  std::string write(const std::string& text) { return box.write("t.jsonl", text).string(); }
  TranscriptView parse(const std::string& text, size_t limit = 400, bool sidechains = false,
                       uint64_t window = kFirstWindow) {
    // Goes straight to the parser, past the cached reader, and writes the same t.jsonl anew, so
    // several calls in one test do not see each other's lines. "/p" is the folder that relative
    // paths in tool calls are resolved against.
    auto v = parse_transcript(write(text), "/p", "abc", limit, sidechains, window);
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
    // here and an empty view is handed back instead of reading an empty optional.
    EXPECT_TRUE(v);
    return v ? *v : TranscriptView{};
  }
};

using TranscriptParse = Fixture;

TEST_F(TranscriptParse, EmptyFile) {
  auto v = parse("");
  EXPECT_TRUE(v.items.empty());
  EXPECT_FALSE(v.turn_open);
  EXPECT_FALSE(v.truncated);
  EXPECT_EQ(v.context_tokens, 0u);
  EXPECT_FALSE(v.model);
  EXPECT_TRUE(v.pending_ask.is_null());
  // Comparing the dumped text pins the order of the keys and the nulls as well as the values.
  EXPECT_EQ(
      v.to_json().dump(),
      R"({"items":[],"context_tokens":0,"model":null,"truncated":false,"artifacts":[],"pending_ask":null,"turn_open":false})");
  // A missing file gives no view, which callers can tell from the empty view of an empty file.
  EXPECT_FALSE(parse_transcript(box.path("none.jsonl").string(), "/p", "abc", 400, false, kFirstWindow));
}

TEST_F(TranscriptParse, GroupsWorkWithNotesAndResults) {
  // The calls t1, t2 and t3 come from two assistant lines, yet land in one work item, because the
  // result lines between them do not end the group. The assistant's text does end it, so t4 starts
  // a second one: user, work, assistant, work.
  auto v = parse(user_text("Fix it") +
                 assistant(Json::array({Json{{"type", "thinking"}, {"thinking", "Look first"}},
                                        tool_use("t1", "Bash", {{"command", "ls"}}),
                                        tool_use("t2", "Read", {{"file_path", "a.txt"}})})) +
                 result("t1", "a.txt\nb.txt") + result("t2", "", true) +
                 assistant(Json::array({tool_use("t3", "Grep", {{"pattern", "x"}})})) +
                 assistant(Json::array({Json{{"type", "text"}, {"text", " Found it. "}}})) +
                 assistant(Json::array({tool_use("t4", "Bash", {{"command", "make"}})}), "end_turn"));
  ASSERT_EQ(v.items.size(), 4u);
  EXPECT_EQ(v.items[0].kind, "user");
  const auto& work = v.items[1];
  EXPECT_EQ(work.kind, "work");
  ASSERT_EQ(work.tools.size(), 3u);
  EXPECT_EQ(work.tools[0], std::make_pair(std::string("Bash"), std::string("ls")));
  EXPECT_EQ(work.ids, (std::vector<std::string>{"t1", "t2", "t3"}));
  // Notes, ids and results run parallel to the tools, with an empty string where there is nothing
  // to show. The thinking goes to the first call after it, t1, and is not repeated for t2.
  EXPECT_EQ(work.notes, (std::vector<std::string>{"Look first", "", ""}));
  // A failed result without text gets a standing sentence, so that the failure can still be seen.
  // For t3 no result came.
  EXPECT_EQ(work.results, (std::vector<std::string>{"a.txt\nb.txt", "The tool reported an error.", ""}));
  EXPECT_EQ(v.items[2].kind, "assistant");
  EXPECT_EQ(v.items[2].text, "Found it.");
  EXPECT_EQ(v.items[3].kind, "work");
  // Four assistant lines carry the same usage, and the answer is 16, not 64: the counts within a
  // line are added up, the lines are not.
  EXPECT_EQ(v.context_tokens, 16u);
  EXPECT_EQ(v.model, "claude-test");
  // The stop reason of the last line closes the turn although t4 never got a result.
  EXPECT_FALSE(v.turn_open);
}

TEST_F(TranscriptParse, SkipsRepeatsSideChainsMetaAndCutLines) {
  // The second line is dropped for its uuid alone, as its text differs. The command and caveat
  // texts are left out by how they begin. Neither the line that is not JSON nor the cut one makes
  // the parse fail.
  std::string text = user_text("one", {{"uuid", "u1"}}) + user_text("again", {{"uuid", "u1"}}) +
                     user_text("side", {{"isSidechain", true}}) + user_text("meta", {{"isMeta", true}}) +
                     user_text("<command-name>/clear</command-name>") + user_text("Caveat: hidden") + "not json\n" +
                     R"({"type":"user","message":{"content":"cut)";
  auto v = parse(text);
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(v.items[0].text, "one");
  // Asking for side chains brings back that one line; the meta line stays hidden.
  auto with_side = parse(text, 400, true);
  ASSERT_EQ(with_side.items.size(), 2u);
  EXPECT_EQ(with_side.items[1].text, "side");
}

TEST_F(TranscriptParse, TurnStateFollowsInterruptsAndStopReasons) {
  auto open = parse(user_text("go") + assistant(Json::array({tool_use("t1", "Bash", {{"command", "x"}})})));
  EXPECT_TRUE(open.turn_open);
  // The interrupt notice closes the turn and is not shown as a message, so "go" is the one item
  // left.
  auto interrupted = parse(user_text("go") + user_text("[Request interrupted by user]"));
  EXPECT_FALSE(interrupted.turn_open);
  ASSERT_EQ(interrupted.items.size(), 1u);
  // The stop reason closes the turn, but the result after it opens it again: the agent now has an
  // answer to go on from.
  auto results_open = parse(assistant(Json::array({tool_use("t1", "Bash", {})}), "end_turn") + result("t1", "ok"));
  EXPECT_TRUE(results_open.turn_open);
  // A closed turn opens again with the agent's next tool call, with no user line between.
  auto reopened = parse(assistant(Json::array({Json{{"type", "text"}, {"text", "done"}}}), "end_turn") +
                        assistant(Json::array({tool_use("t2", "Bash", {})})));
  EXPECT_TRUE(reopened.turn_open);
}

TEST_F(TranscriptParse, PendingQuestionAndAgentCards) {
  Json questions = Json::array({Json{{"question", "Which?"}, {"options", Json::array()}}});
  // The background agent's call becomes a card of its own instead of joining a work group, so the
  // user line and the two calls give three items. Its kind and model are not in the input, which
  // is why the card shows a default kind and a null model.
  std::string base = user_text("go") +
                     assistant(
                         Json::array({tool_use("a1", "Task", {{"description", "Count"}, {"run_in_background", true}}),
                                      tool_use("q1", "AskUserQuestion", {{"questions", questions}})}));
  auto v = parse(base);
  EXPECT_EQ(v.pending_ask, questions);
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(v.items[1].kind, "agent");
  EXPECT_EQ(v.items[1].to_json()["agent"].dump(),
            R"({"tool_use_id":"a1","description":"Count","kind":"general-purpose","model":null,"background":true})");
  // The question is matched by the id of its call: a result for another id leaves it pending, one
  // for q1 clears it.
  EXPECT_EQ(parse(base + result("other", "x")).pending_ask, questions);
  EXPECT_TRUE(parse(base + result("q1", "Red")).pending_ask.is_null());
}

TEST_F(TranscriptParse, ArtifactsCountAndKeepTheStrongerAction) {
  // The relative "src/a.txt" and the absolute "/p/src/a.txt" are one file once resolved against
  // "/p", so they share an entry with a count of 2. The later edit does not weaken "written" to an
  // edit; it moves the last time to 10:00:03 while the first stays at 10:00:01.
  auto v = parse(assistant(Json::array({tool_use("w", "Write", {{"file_path", "src/a.txt"}})}), "tool_use",
                           {{"timestamp", "2025-06-01T10:00:01Z"}}) +
                 result("w", "ok") +
                 assistant(Json::array({tool_use("e", "Edit", {{"file_path", "/p/src/a.txt"}})}), "tool_use",
                           {{"timestamp", "2025-06-01T10:00:03Z"}}) +
                 result("e", "ok") +
                 assistant(Json::array({tool_use("e2", "Edit", {{"file_path", "/p/b.txt"}})}), "tool_use",
                           {{"timestamp", "2025-06-01T10:00:02Z"}}) +
                 result("e2", "ok") +
                 assistant(Json::array({tool_use("pub", "Artifact", {{"path", "/p/c.html"}})}), "tool_use",
                           {{"timestamp", "2025-06-01T10:00:00Z"}}) +
                 result("pub", "Published at https://claude.ai/artifact/abc123. Enjoy"));
  ASSERT_EQ(v.artifacts.size(), 3u);
  EXPECT_EQ(v.artifacts[0].path, "/p/src/a.txt");
  EXPECT_EQ(v.artifacts[0].action, "written");
  EXPECT_EQ(v.artifacts[0].count, 2u);
  EXPECT_EQ(v.artifacts[0].first, "2025-06-01T10:00:01Z");
  EXPECT_EQ(v.artifacts[0].ts, "2025-06-01T10:00:03Z");
  EXPECT_EQ(v.artifacts[1].path, "/p/b.txt");
  // The address is picked out of the result's sentence, without the full stop and the words after
  // it.
  EXPECT_EQ(v.artifacts[2].url, "https://claude.ai/artifact/abc123");
  // This check takes a path and no view: parsing also records the listed paths for the whole
  // process. That record is one reason the fixture resets state.
  EXPECT_TRUE(is_listed_artifact("/p/src/a.txt"));
  EXPECT_FALSE(is_listed_artifact("/p/other.txt"));
}

// A change counts when its call is read: one still waiting for the person's
// yes, or refused, is listed all the same, in the order of the calls.
TEST_F(TranscriptParse, ArtifactsCountAtTheCallWhateverItsResult) {
  // Both calls sit in one line and share its timestamp, so the order checked below is that of the
  // calls.
  std::string asked = assistant(Json::array(
      {tool_use("w", "Write", {{"file_path", "/p/new.txt"}}), tool_use("e", "Edit", {{"file_path", "/p/old.txt"}})}));
  auto waiting = parse(asked);
  ASSERT_EQ(waiting.artifacts.size(), 2u);
  EXPECT_EQ(waiting.artifacts[0].path, "/p/new.txt");
  EXPECT_EQ(waiting.artifacts[1].path, "/p/old.txt");
  EXPECT_TRUE(is_listed_artifact("/p/new.txt"));
  auto refused = parse(asked + result("w", "The user doesn't want to proceed with this tool use.", true) +
                       assistant(Json::array({tool_use("e2", "Edit", {{"file_path", "/p/new.txt"}})})) +
                       assistant(Json::array({tool_use("pub", "Artifact", {{"path", "/p/c.html"}})})) +
                       result("pub", "Upload failed", true));
  // The refused write and the later edit of new.txt count as two changes of one entry, old.txt
  // never gets a result, and the failed upload is listed as published but without an address.
  ASSERT_EQ(refused.artifacts.size(), 3u);
  EXPECT_EQ(refused.artifacts[0].path, "/p/new.txt");
  EXPECT_EQ(refused.artifacts[0].action, "written");
  EXPECT_EQ(refused.artifacts[0].count, 2u);
  EXPECT_EQ(refused.artifacts[2].action, "published");
  EXPECT_EQ(refused.artifacts[2].url, std::nullopt);
}

TEST_F(TranscriptParse, IncomingMessagesFromOtherSessions) {
  // The first message is marked meta and has no "message" key, yet it is shown: its peer origin
  // outweighs the mark. Its body is trimmed. The second comes as tagged text, with the sender
  // taken from the attribute and the text from between the tags.
  auto v = parse(line(Json{{"type", "user"},
                           {"isMeta", true},
                           {"origin", {{"kind", "peer"}, {"name", "planner"}, {"body", " Rebase please "}}}}) +
                 user_text("<cross-session-message from-name=\"lead\">Stop now</cross-session-message>"));
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].kind, "incoming");
  EXPECT_EQ(v.items[0].from, "planner");
  EXPECT_EQ(v.items[0].text, "Rebase please");
  EXPECT_EQ(v.items[1].from, "lead");
  EXPECT_EQ(v.items[1].text, "Stop now");
  // There is no assistant line here; an incoming message opens a turn just as a typed one does.
  EXPECT_TRUE(v.turn_open);
}

TEST_F(TranscriptParse, LimitAndWindowTruncate) {
  std::string text;
  // One message more than the limit: m0 is dropped, so the newest 400 are kept and the view is
  // marked as truncated.
  for (int i = 0; i < 401; ++i) text += user_text("m" + std::to_string(i));
  auto v = parse(text);
  ASSERT_EQ(v.items.size(), 400u);
  EXPECT_EQ(v.items[0].text, "m1");
  EXPECT_TRUE(v.truncated);
  // A window inside the file drops its first, possibly cut, line.
  std::string two = user_text("first") + user_text("second");
  // The window begins three bytes before the end of the first line. That fragment is thrown away
  // and the second line is read whole. The view counts as truncated although one item is far below
  // the limit.
  auto tail = parse(two, 400, false, user_text("second").size() + 3);
  ASSERT_EQ(tail.items.size(), 1u);
  EXPECT_EQ(tail.items[0].text, "second");
  EXPECT_TRUE(tail.truncated);
}

TEST_F(TranscriptParse, ResultsReachOnlyTheEightNewestItems) {
  // After the eight messages m0 to m7 this work item is the ninth from the end. Its late result is
  // therefore not filled in, and the slot for it stays an empty string.
  std::string text = assistant(Json::array({tool_use("old", "Bash", {{"command", "x"}})}));
  for (int i = 0; i < 8; ++i) text += user_text("m" + std::to_string(i));
  text += result("old", "late");
  auto v = parse(text);
  EXPECT_EQ(v.items[0].results, (std::vector<std::string>{""}));
}

using TranscriptReader = Fixture;

TEST_F(TranscriptReader, CachesByStampAndRereadsAChangedFile) {
  auto path = write(user_text("hello"));
  auto a = read_transcript_entries(path, "/p", "abc", 400, false);
  auto b = read_transcript_entries(path, "/p", "abc", 400, false);
  ASSERT_TRUE(a);
  // The same pointer, not just equal contents, shows that the second call was answered from the
  // cache.
  EXPECT_EQ(a.get(), b.get());
  // The stamp starts with the file's size and a colon. The part behind the colon is copied from
  // the stamp itself, so this line checks the size alone.
  EXPECT_EQ(a->stamp, std::to_string(std::filesystem::file_size(path)) + ":" + a->stamp.substr(a->stamp.find(':') + 1));
  // The appended line changes the size, so the stamp differs even if the clock has not moved on
  // between the two writes.
  std::ofstream(path, std::ios::app) << user_text("more");
  auto c = read_transcript_entries(path, "/p", "abc", 400, false);
  ASSERT_TRUE(c);
  EXPECT_NE(c->stamp, a->stamp);
  EXPECT_EQ(c->items.size(), 2u);
  // Side chains in or out are two entries.
  read_transcript_entries(path, "/p", "abc", 400, true);
  // The changed file replaced its old entry instead of adding one, so the count is one for each
  // setting of the side-chain flag.
  EXPECT_EQ(transcript_cache_size(), 2u);
  EXPECT_FALSE(read_transcript_entries(box.path("none").string(), "/p", "abc", 400, false));
}

TEST_F(TranscriptReader, ThirteenthKeyEmptiesTheCache) {
  for (int i = 0; i < 12; ++i) {
    auto p = box.write("f" + std::to_string(i) + ".jsonl", user_text("x")).string();
    read_transcript_entries(p, "/p", "abc", 400, false);
  }
  EXPECT_EQ(transcript_cache_size(), 12u);
  auto first = box.path("f0.jsonl").string();
  // Reading a changed file again under a key already held needs no new place, so a full cache
  // stays at 12.
  std::ofstream(first, std::ios::app) << user_text("y");
  read_transcript_entries(first, "/p", "abc", 400, false);
  EXPECT_EQ(transcript_cache_size(), 12u);
  // A new key at the limit clears the whole cache first and is then stored, which leaves 1 entry.
  // It does not push out a single old one, which would leave 12.
  read_transcript_entries(box.write("g.jsonl", user_text("x")).string(), "/p", "abc", 400, false);
  EXPECT_EQ(transcript_cache_size(), 1u);
}

TEST_F(TranscriptReader, WindowGrowsUntilEnoughItemsAndIsRemembered) {
  // 50 items at the end, preceded by 10 MiB of lines that show nothing.
  std::string filler = line(Json{{"type", "progress"}, {"data", std::string(1000, 'f')}});
  // The 50 messages near the end are too few to stop at, so the reader widens its window through
  // the filler. At 32 MiB it covers the whole file of a little over 10 MiB, which is why nothing
  // counts as truncated.
  std::string text;
  while (text.size() < (10u << 20)) text += filler;
  for (int i = 0; i < 50; ++i) text += user_text("m" + std::to_string(i));
  auto path = write(text);
  auto v = read_transcript_entries(path, "/p", "abc", 400, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items.size(), 50u);
  EXPECT_EQ(remembered_window(path), 32u << 20);
  EXPECT_FALSE(v->truncated);
  // Enough items in the first window: no growth.
  std::string many;
  for (int i = 0; i < 130; ++i) many += user_text("n" + std::to_string(i));
  // The window is remembered by path, so a new file name starts again from the first window. Here
  // 50 + 130 = 180 messages stand at the end and are enough without growing.
  auto small = box.write("small.jsonl", text + many).string();
  read_transcript_entries(small, "/p", "abc", 400, false);
  EXPECT_EQ(remembered_window(small), kFirstWindow);
}

}  // namespace
}  // namespace ondrel::session_data

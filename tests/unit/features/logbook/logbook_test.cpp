/*
 * Covers the logbook's append, query and state functions against real files in a sandbox. An
 * append cleans the event, picks the month file from the event's time, writes one JSON line and
 * then prunes old months; a query reads the month files its time bounds call for and answers the
 * newest matches in time order; the state is a separate JSON object in the same folder. Most tests
 * pass a fixed present time, so the expected month file is 2026-03 unless the event brings its own
 * time. File modes and the system's own error sentences are checked along with the contents.
 */
#include "features/logbook/logbook.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app_api/app_state.hpp"
#include "support/command_call.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::logbook {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// 2026-03-15T12:00:00Z.
constexpr int64_t kNow = 1773576000000;
// In milliseconds, like the event times: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86'400'000;

// A refused append is recorded as a failure and answered with a null Json, so the calling test
// goes on without reading a value that is not there.
Json append_ok(const fs::path& dir, const Json& ev) {
  auto r = logbook_append_event(dir, ev, kNow);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Json();
}

TEST(LogbookAppend, KindsAreCheckedAndTrimmed) {
  Sandbox box;
  const auto dir = box.path("logbook");
  EXPECT_EQ(append_ok(dir, {{"kind", "  session.started "}})["kind"], "session.started");
  // One fault per entry: a capital, a dash, a digit, an inner space, 33 characters, no characters,
  // and a number in place of text. Blanks around a kind are trimmed, as the line above shows, but
  // blanks inside it are refused.
  for (const Json& kind : {Json("Session.started"), Json("round-done"), Json("a1"), Json("a b"),
                           Json(std::string(33, 'a')), Json(""), Json(5)}) {
    auto r = logbook_append_event(dir, {{"kind", kind}}, kNow);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().sentence, kBadKind);
  }
  // An event has to be an object; an array is refused before any kind could be found in it.
  EXPECT_FALSE(logbook_append_event(dir, Json::array(), kNow));
}

TEST(LogbookAppend, TimeIsKeptOrStamped) {
  Sandbox box;
  const auto dir = box.path("logbook");
  // Zero, negative, fractional and textual times do not refuse the event; each is replaced by the
  // time passed in.
  for (const Json& t : {Json(0), Json(-5), Json(1.5), Json("12")})
    EXPECT_EQ(append_ok(dir, {{"kind", "a"}, {"t", t}})["t"], kNow) << t;
  // A positive time is kept, however far from the clock, and decides the
  // month file.
  struct Case {
    int64_t t;
    const char* month;
  };
  // Sixty days before 15 March 2026 is 14 January, hence 2026-01. The last value is the first
  // millisecond of 2040, so it also tests the edge of a month.
  for (const Case& c : {Case{kNow - 60 * kDay, "2026-01"}, Case{1699000000000, "2023-11"},
                        Case{kNow + 2 * kDay, "2026-03"}, Case{2208988800000, "2040-01"}}) {
    EXPECT_EQ(append_ok(dir, {{"kind", "a"}, {"t", c.t}})["t"], c.t) << c.month;
    EXPECT_TRUE(fs::exists(dir / (std::string(c.month) + ".jsonl"))) << c.month;
  }
}

TEST(LogbookAppend, KeepsOnlyKnownFieldsCleaned) {
  Sandbox box;
  const auto dir = box.path("logbook");
  Json members = Json::array();
  // Thirty members go in, the first without a session, and 23 come out. That fits a cut to the
  // first 24 entries followed by dropping the one without a session, which leaves s1 to s23.
  members.push_back({{"outcome", "no session"}});
  for (int i = 1; i < 30; ++i) members.push_back({{"session", "s" + std::to_string(i)}});
  Json ev = {{"kind", "round.done"},     {"summary", std::string(250, 'x')},
             {"project", "/a\tb\n\n c"}, {"state", " \n "},
             {"count", 123456},          {"pid", 0},
             {"text", "message body"},   {"secret", "hunter2"},
             {"members", members},       {"session", 7}};
  Json stored = append_ok(dir, ev);
  // The ellipsis counts towards the limit: 250 characters become 199 and the ellipsis, 200 in all.
  // Further down, a summary of exactly 200 is kept whole.
  EXPECT_EQ(stored["summary"], std::string(199, 'x') + "\u2026");
  EXPECT_EQ(stored["project"], "/a b c");
  // Text that is empty after cleaning is left out, and so is a field of the wrong type, such as
  // the numeric session. Neither refuses the event.
  EXPECT_FALSE(stored.contains("state"));
  EXPECT_FALSE(stored.contains("session"));
  // A count that is too high is lowered to 10000, while a negative or fractional one is dropped,
  // as the cases below show.
  EXPECT_EQ(stored["count"], 10000);
  EXPECT_FALSE(stored.contains("pid"));
  ASSERT_EQ(stored["members"].size(), 23u);
  EXPECT_EQ(stored["members"][0], (Json{{"session", "s1"}, {"outcome", ""}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  // Stored fields follow a fixed order, not the event's: the event named summary before project.
  // This also shows that text and secret, which are not known fields, are gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "kind", "project", "summary", "count", "members"}));
  const std::string file = box.read("logbook/2026-03.jsonl");
  EXPECT_EQ(file, json::dump(stored) + "\n");
  EXPECT_EQ(file.find("hunter2"), std::string::npos);

  EXPECT_EQ(append_ok(dir, {{"kind", "a"}, {"summary", std::string(200, 'y')}})["summary"], std::string(200, 'y'));
  for (const Json& c : {Json(-1), Json(1.5)})
    EXPECT_FALSE(append_ok(dir, {{"kind", "a"}, {"count", c}}).contains("count"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds, so it is dropped rather
  // than wrapped to 0. The largest value that fits is kept.
  EXPECT_FALSE(append_ok(dir, {{"kind", "a"}, {"pid", 4294967296}}).contains("pid"));
  EXPECT_EQ(append_ok(dir, {{"kind", "a"}, {"pid", 4294967295}})["pid"], 4294967295u);
}

TEST(LogbookAppend, TheCommandAnswersTheEventAsWritten) {
  Sandbox box;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "logbook"));
  d.manage(std::make_shared<AppState>(AppState::create(box.root, "h", "a", 1)));
  Json ev = {{"kind", "round.done"}, {"session", "s1"},
             {"key", "k"},           {"project", "/p"},
             {"folder", "f"},        {"to", "s2"},
             {"state", "ok"},        {"tool", "t"},
             {"by", "me"},           {"round", "r1"},
             {"conv", "c1"},         {"summary", "All done."},
             {"count", 3},           {"pid", 42},
             {"text", "dropped"},    {"members", Json::array({Json{{"session", "s3"}, {"outcome", "done"}}})}};
  auto answer = testing::call_command(d, "logbook_append", {{"event", ev}});
  ASSERT_TRUE(answer.ok) << answer.text;
  // The command is given no time by this test, so the month file is found by listing the folder
  // instead of by a fixed name.
  const auto month = months(logbook_dir(box.root));
  ASSERT_EQ(month.size(), 1u);
  EXPECT_EQ(answer.text + "\n", box.read("logbook/" + month[0] + ".jsonl"));
  EXPECT_FALSE(answer.value().contains("text"));

  // Only the fields the event gave come back.
  auto bare = testing::call_command(d, "logbook_append", {{"event", {{"kind", "a"}}}});
  ASSERT_TRUE(bare.ok) << bare.text;
  std::vector<std::string> keys;
  // items() refers to the object it is called on, so the object is kept in a local for as long as
  // the loop runs.
  const Json bare_event = bare.value();
  for (auto& [k, v] : bare_event.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "kind"}));

  auto refused = testing::call_command(d, "logbook_append", {{"event", {{"kind", "A b"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kBadKind);
}

TEST(LogbookAppend, FilesArePrivateAndTheOldestMonthIsPruned) {
  // Twelve months already there (the first outside a year from now, which
  // the listing still counts), and files that are no month files.
  const std::vector<std::string> present = {"2025-02", "2025-03", "2025-04", "2025-05", "2025-06", "2025-07",
                                            "2025-08", "2025-09", "2025-10", "2025-11", "2025-12", "2026-01"};
  struct Case {
    const char* what;
    int64_t t;
    const char* written;
    std::vector<std::string> kept;
  };
  // Twelve files plus a new one make thirteen, and twelve are kept: 2025-02 goes and 2026-03 joins
  // at the end.
  std::vector<std::string> after_now(present.begin() + 1, present.end());
  after_now.push_back("2026-03");
  const Case cases[] = {
      {"this month: the oldest other month goes", kNow, "2026-03", after_now},
      {"an older month than all: the file just written goes", 1699000000000, "2023-11", present},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const auto dir = box.mkdir("logbook");
    for (const auto& m : present) box.write("logbook/" + m + ".jsonl", "{\"t\":1,\"kind\":\"a\"}\n");
    box.write("logbook/state.json", "{}");
    // Looks almost like a month file, but 1x is no month. It must be neither listed nor pruned.
    box.write("logbook/2025-1x.jsonl", "");
    fs::permissions(dir, fs::perms(0750));
    auto appended = logbook_append_event(dir, {{"kind", "a"}, {"t", c.t}}, kNow);
    ASSERT_TRUE(appended) << c.what;
    const auto written = dir / (std::string(c.written) + ".jsonl");
    // In the second case the event's own month is the oldest of thirteen, so the append succeeds
    // and its file is pruned straight away. There is then no mode to check.
    if (fs::exists(written)) {
      EXPECT_EQ(testing::mode_of(written), 0600u) << c.what;
    }
    EXPECT_EQ(months(dir), c.kept) << c.what;
    EXPECT_TRUE(fs::exists(dir / "state.json")) << c.what;
    EXPECT_TRUE(fs::exists(dir / "2025-1x.jsonl")) << c.what;
    // The folder keeps the mode it has.
    EXPECT_EQ(testing::mode_of(dir), 0750u) << c.what;
  }
}

// A missing logbook folder is made with the default mode; one that is there
// is taken as it is, whoever owns it. For an event and the state alike.
TEST(LogbookAppend, TheFolderIsMadeWithTheDefaultModeOrTakenAsItIs) {
  // The mask belongs to the whole process and decides the mode of new folders: 0777 less 022 is
  // the 0755 expected below. Setting it keeps the result independent of the environment, and the
  // old one is put back after the two writes.
  const mode_t old_mask = ::umask(022);
  Sandbox box;
  ASSERT_TRUE(logbook_append_event(box.path("a/logbook"), {{"kind", "a"}}, kNow));
  ASSERT_TRUE(save_state_json(box.path("b/logbook"), {{"a", 1}}));
  ::umask(old_mask);
  for (const char* dir : {"a", "a/logbook", "b", "b/logbook"}) EXPECT_EQ(testing::mode_of(box.path(dir)), 0755u) << dir;
  EXPECT_EQ(testing::mode_of(box.path("a/logbook/2026-03.jsonl")), 0600u);
  EXPECT_EQ(testing::mode_of(box.path("b/logbook/state.json")), 0600u);

  // Giving a folder to another account takes root, so the rest runs only there.
  if (::geteuid() != 0) return;
  // Another account's folder that this one may write in.
  const auto theirs = box.mkdir("theirs");
  fs::permissions(theirs, fs::perms(0777));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(logbook_append_event(theirs, {{"kind", "a"}}, kNow));
  EXPECT_TRUE(save_state_json(theirs, {{"a", 1}}));
  EXPECT_EQ(testing::mode_of(theirs), 0777u);
}

TEST(LogbookAppend, AFullMonthTakesNoMoreAndACutLineIsClosedFirst) {
  Sandbox box;
  const auto dir = box.mkdir("logbook");
  const auto file = dir / "2026-03.jsonl";
  box.write("logbook/2026-03.jsonl", "{\"t\":1,\"kind\":\"a\"");  // a line cut short
  // This makes the file longer, not shorter: it ends one byte below the cap, so one more append is
  // still let in.
  ASSERT_EQ(::truncate(file.c_str(), kMonthFileCap - 1), 0);
  // Truncation filled the rest with NUL bytes; the last byte is no line feed.
  ASSERT_TRUE(logbook_append_event(dir, {{"kind", "a"}}, kNow));
  const std::string text = box.read("logbook/2026-03.jsonl");
  // The old file filled offsets 0 to cap - 2, so offset cap - 1 is the first byte written. It must
  // be the line feed that closes the cut line, or the new event would be joined to it and lost
  // with it.
  EXPECT_EQ(text.substr(kMonthFileCap - 1, 2), "\n{");
  // The cap is compared with the size before writing. The append above was allowed to cross it;
  // this one finds the file already past it and must leave the size unchanged.
  auto full = logbook_append_event(dir, {{"kind", "a"}}, kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().sentence, kMonthFull);
  EXPECT_EQ(fs::file_size(file), text.size());
}

TEST(LogbookAppend, ClipsCleanTextTable) {
  // The no-break space and the line separator count as blanks, so each mixed run becomes a single
  // space.
  EXPECT_EQ(clean_text("  a \u00a0 b\u2028c  ", 80), "a b c");
  EXPECT_EQ(clean_text("abcdef", 4), "abc\u2026");
  EXPECT_EQ(clean_text("abcd", 4), "abcd");
  // The limit counts characters, not bytes: each é takes two bytes, yet limit 3 leaves two of them
  // and the ellipsis.
  EXPECT_EQ(clean_text("\u00e9\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  EXPECT_EQ(month_of(0), "1970-01");
  // One millisecond before the epoch belongs to December 1969. Division that rounds towards zero
  // would put it in 1970-01.
  EXPECT_EQ(month_of(-1), "1969-12");
  EXPECT_EQ(month_of(1709251199999), "2024-02");  // 2024-02-29T23:59:59.999Z
}

// Gives each query test its own logbook folder. The member box must stay declared before dir,
// because dir is initialised by a call on it.
class LogbookQueryTest : public ::testing::Test {
 protected:
  Sandbox box;
  fs::path dir = box.mkdir("logbook");
  // Replaces the whole month file, so a second call for the same month discards the earlier lines.
  void put(const char* month, const std::vector<Json>& lines) {
    std::string text;
    for (const auto& l : lines) text += json::dump(l) + "\n";
    box.write(std::string("logbook/") + month + ".jsonl", text);
  }
  Json run(Query q) { return query_logbook(dir, q); }
  std::vector<int64_t> ts(const Json& r) {
    std::vector<int64_t> out;
    for (const auto& e : r["events"]) out.push_back(e["t"].get<int64_t>());
    return out;
  }
};

TEST_F(LogbookQueryTest, NoLogbookAnswersEmpty) {
  fs::remove(dir);
  // A missing folder is an empty logbook, not a failure, and the answer still has all three
  // members.
  EXPECT_EQ(run({}), (Json{{"events", Json::array()}, {"total", 0}, {"shown", 0}}));
}

TEST_F(LogbookQueryTest, TimeBoundsAndMonthFiles) {
  // 2026-02-01T00:00:00Z
  const int64_t feb = 1769904000000;
  put("2026-01", {{{"t", feb - 1}, {"kind", "a"}}});
  put("2026-02", {{{"t", feb}, {"kind", "a"}}, {{"t", feb + 10}, {"kind", "a"}}});
  // since is inclusive and until exclusive: from feb to feb nothing fits, and from feb to feb + 10
  // the event at feb is found but not the one at feb + 10.
  EXPECT_EQ(ts(run({.since = feb, .until = feb})), std::vector<int64_t>{});
  EXPECT_EQ(ts(run({.since = feb, .until = feb + 10})), std::vector<int64_t>{feb});
  EXPECT_EQ(ts(run({.until = feb})), std::vector<int64_t>{feb - 1});
  // An until at the first millisecond of February does not open its file,
  // even when the file holds a stray earlier event.
  put("2026-02", {{{"t", feb - 5}, {"kind", "stray"}}});
  EXPECT_EQ(ts(run({.until = feb})), std::vector<int64_t>{feb - 1});
}

TEST_F(LogbookQueryTest, TheTimeTestReadsTheEventsOwnT) {
  // A hand-edited line may name "t" twice; the later one is the event's t,
  // and the since/until test must read that one too.
  const int64_t in = 1794000000000, since = 1790000000000, until = 1796000000000;
  struct Case {
    const char* line;
    std::vector<int64_t> want;
  };
  // A plain search of the line for the first "t" would fail most rows. The key may come twice,
  // have a space before its colon, or be spelled with a JSON escape, which the raw string leaves
  // for the parser. A "t" inside a member is not the event's time.
  std::vector<Case> cases = {
      {R"({"t":1,"kind":"a","t":1794000000000})", {in}},
      {R"({"t":1,"kind":"a","t" : 1794000000000})", {in}},
      {R"({"t":1,"kind":"a","\u0074":1794000000000})", {in}},
      {R"({"t":1794000000000,"kind":"a","t":1})", {}},
      {R"({"t":1,"kind":"a","members":[{"t":1794000000000}]})", {}},
      {R"({"t":1794000000000,"kind":"a"})", {in}},
  };
  for (const auto& c : cases) {
    box.write("logbook/2026-11.jsonl", std::string(c.line) + "\n");
    EXPECT_EQ(ts(run({.since = since, .until = until})), c.want) << c.line;
  }
}

TEST_F(LogbookQueryTest, Filters) {
  put("2026-03", {
                     {{"t", 1}, {"kind", "session.started"}, {"session", "Alpha-2"}, {"conv", "abcd"}},
                     {{"t", 2}, {"kind", "round.done"}, {"members", {{{"session", "alpha fix"}, {"outcome", ""}}}}},
                     {{"t", 3}, {"kind", "round.started"}, {"key", "alpha"}, {"conv", "abc"}},
                     {{"t", 4}, {"kind", "queen.action"}, {"summary", "Merged the Parser fix"}, {"project", "/w/Repo"}},
                 });
  struct Case {
    Query q;
    std::vector<int64_t> want;
  };
  // Each filter matches in its own way. kind is a prefix in any case; conv is exact, so "abc" does
  // not find "abcd", and not_conv also keeps events without a conv. session finds part of a
  // session name, members included, but a key only as a whole: "alp" misses event 3. words needs
  // every word, in any order, and sees field names too, so "summary" finds event 4. An empty kind
  // filters nothing.
  std::vector<Case> cases = {
      {{.kind = "session."}, {1}},      {{.kind = "ROUND"}, {2, 3}},        {{.conv = "abc"}, {3}},
      {{.not_conv = "abc"}, {1, 2, 4}}, {{.session = "alpha"}, {1, 2, 3}},  {{.session = "alp"}, {1, 2}},
      {{.project = "repo"}, {4}},       {{.words = "parser  merged"}, {4}}, {{.words = "parser nothing"}, {}},
      {{.words = "summary"}, {4}},      {{.kind = ""}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(run(c.q)), c.want);
}

TEST_F(LogbookQueryTest, LimitKeepsTheNewestInOrderAndBadLinesAreSkipped) {
  std::string text;
  // The lines are written newest first, so a sorted answer proves that the query orders by time
  // and not by place in the file.
  for (int i = 250; i >= 1; --i) {
    text += json::dump(Json{{"t", i}, {"kind", "a"}}) + "\n";
    if (i == 100) text += "not json\n{\"t\":\n";
  }
  box.write("logbook/2026-03.jsonl", text);
  Json r = run({});
  EXPECT_EQ(r["total"], 250);
  EXPECT_EQ(r["shown"], 200);
  auto got = ts(r);
  // With 250 matches and 200 shown, the oldest shown is 250 - 200 + 1 = 51. total still counts
  // every match.
  EXPECT_EQ(got.front(), 51);
  EXPECT_EQ(got.back(), 250);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // A limit of 0 is raised to 1 instead of meaning none or no limit.
  EXPECT_EQ(run({.limit = 0})["shown"], 1);
  EXPECT_EQ(ts(run({.limit = 0})), std::vector<int64_t>{250});
  EXPECT_EQ(run({.limit = 5000})["shown"], 250);
  // Equal times keep the order of the lines.
  put("2026-03", {{{"t", 7}, {"kind", "a"}, {"summary", "first"}}, {{"t", 7}, {"kind", "a"}, {"summary", "second"}}});
  Json two = run({.limit = 1});
  // Among equal times the later line counts as the newer, so a limit of 1 keeps the second.
  EXPECT_EQ(two["events"][0]["summary"], "second");
}

TEST(LogbookState, RoundTripsAndRefuses) {
  Sandbox box;
  const auto dir = box.path("logbook");
  EXPECT_EQ(load_state_json(dir), Json::object());
  Json state = {{"rounds", Json::array()}, {"digestDay", "2026-03-14"}};
  ASSERT_TRUE(save_state_json(dir, state));
  EXPECT_EQ(load_state_json(dir), state);
  EXPECT_EQ(testing::mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(save_state_json(dir, Json::array()).error().sentence, "state must be an object");
  EXPECT_EQ(save_state_json(dir, {{"big", std::string(70000, 'x')}}).error().sentence, "state too large");
  // Both refused saves must leave the earlier state in place.
  EXPECT_EQ(load_state_json(dir), state);
  // Valid JSON that is not an object is answered like broken JSON, with an empty object, so a
  // caller always gets an object from these files.
  box.write("logbook/state.json", "[]");
  EXPECT_EQ(load_state_json(dir), Json::object());
  box.write("logbook/state.json", "{broken");
  EXPECT_EQ(load_state_json(dir), Json::object());
}

// Saving makes a missing folder and leaves an existing one's mode alone.
TEST(LogbookState, SavingLeavesTheFoldersModeAlone) {
  Sandbox box;
  const auto dir = box.path("logbook");
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ASSERT_TRUE(save_state_json(dir, {{"a", 1}}));
  EXPECT_EQ(testing::mode_of(dir), 0755u);
  ASSERT_TRUE(save_state_json(box.path("new/logbook"), {{"a", 1}}));
  EXPECT_EQ(load_state_json(box.path("new/logbook")), Json({{"a", 1}}));
}

// A state file that cannot be read is kept aside, not lost to the next save.
TEST(LogbookState, ADamagedFileIsKeptAside) {
  Sandbox box;
  const auto dir = box.path("logbook");
  box.write("logbook/state.json", "{broken");
  EXPECT_EQ(load_state_json(dir), Json::object());
  // The save comes after the load has met the broken file. The old bytes must then be under the
  // .damaged name and the new state under the usual one.
  ASSERT_TRUE(save_state_json(dir, {{"a", 1}}));
  EXPECT_EQ(box.read("logbook/state.json.damaged"), "{broken");
  EXPECT_EQ(load_state_json(dir), Json({{"a", 1}}));
}

// A logbook that cannot be written keeps the system's sentence, with its
// code: an event appended and the state saved alike.
TEST(LogbookAppend, WritesTheSystemRefusesCarryItsCode) {
  Sandbox box;
  struct Case {
    fs::path folder;
    Failure failure;
  };
  std::vector<Case> cases = {
      {testing::folder_never_there() / "logbook", {ErrorCode::missing, "No such file or directory"}}};
  // The helper may have no such folder to offer; the case is then left out.
  if (auto shut = testing::folder_not_writable(box))
    cases.push_back({*shut / "logbook", {ErrorCode::permission_denied, "Permission denied"}});
  // Root may write a file whatever its mode bits say, so this case would not be refused there.
  if (::geteuid() != 0) {
    // The folder is there, this month's file may not be written.
    box.write("kept/2026-03.jsonl", "");
    fs::permissions(box.path("kept/2026-03.jsonl"), fs::perms::owner_read);
    cases.push_back({box.path("kept"), {ErrorCode::permission_denied, "Permission denied"}});
  }
  for (const auto& c : cases) {
    auto appended = logbook_append_event(c.folder, {{"kind", "a"}}, kNow);
    ASSERT_FALSE(appended) << c.folder;
    EXPECT_EQ(appended.error(), c.failure) << c.folder;
  }
  for (const auto& c : cases) {
    if (fs::exists(c.folder)) continue;  // the state goes in a file of its own
    auto saved = save_state_json(c.folder, {{"a", 1}});
    ASSERT_FALSE(saved) << c.folder;
    EXPECT_EQ(saved.error(), c.failure) << c.folder;
  }
}

}  // namespace
}  // namespace ondrel::logbook

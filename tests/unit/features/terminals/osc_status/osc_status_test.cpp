/*
 * Checks how agent status reports are picked out of terminal output, from raw bytes to the events
 * the page gets. The scanner tests feed chunks and count or inspect the parsed reports, and the
 * body and text rules are tested directly. The watcher tests go through a fixture that joins a
 * fake app, a fake clock and a watcher, then read the emitted events back. Rate limiting and
 * replay depend on that clock, so time passes only when a test advances it. Replay hints sit in
 * the terminals' state and are noted before the watcher that takes them is built.
 */
#include "features/terminals/osc_status/osc_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/terminals/service.hpp"
#include "features/terminals/service_state.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace std::chrono_literals;

namespace {

// Ends with BEL by default; the other terminator tested is ESC and a backslash.
std::string seq(std::string_view body, std::string_view end = "\x07") {
  return "\x1b]7501;" + std::string(body) + std::string(end);
}

// One scanner sees all the chunks, so a sequence begun in one can end in the next.
std::vector<StatusReport> scan_all(const std::vector<std::string>& chunks) {
  StatusScanner s;
  std::vector<StatusReport> out;
  for (const auto& c : chunks) s.scan(c, out);
  return out;
}

// A watcher on its own clock; it takes its replay hint from `terminals`,
// or from terminals of its own.
struct Watched {
  // Declaration order matters: the watcher is built from the app, the clock and the terminals, so
  // it comes after them and is destroyed before them.
  ondrel::testing::FakeApp app;
  ondrel::testing::FakeClock clock;
  TerminalService own;
  StatusWatcherPtr w;
  explicit Watched(std::string id = "s1", TerminalService* terminals = nullptr)
      : w(status_watcher_new(app, *terminals_state(terminals ? *terminals : own), std::move(id), clock.now(),
                             clock.sleep())) {}
  // Runs before the members are destroyed, so no held-back report is still waiting when the app
  // and clock go.
  ~Watched() { settle(); }
  // Moves the clock on until no held-back report waits for the flusher.
  void settle() {
    while (status_watcher_flushing(w)) {
      clock.advance(100ms);
      std::this_thread::yield();
    }
  }
  std::vector<Json> events() {
    // The payloads are copied under the app's lock, so callers can inspect the result without
    // holding it.
    std::lock_guard lk(app.mu);
    std::vector<Json> out;
    for (auto& [name, payload] : app.events)
      if (name == "agent-event") out.push_back(payload["event"]);
    return out;
  }
};

}  // namespace

TEST(StatusScanner, RecognisesOnlyWellFormedSequences) {
  struct Case {
    std::vector<std::string> chunks;
    size_t reports;
  };
  const std::string done = seq("state=done");
  // The number must match exactly: 07501 and 75010 are other sequences. A cancelled, restarted or
  // overlong sequence must not swallow the good one after it.
  std::vector<Case> cases = {
      {{done}, 1},
      {{seq("state=done", "\x1b\\")}, 1},
      {{"\x1b]07501;state=done\x07"}, 0},
      {{"\x1b]75010;state=done\x07"}, 0},
      {{"\x1b]2;title\x07" + done}, 1},
      {{"text\x1b]7501;state=do\x18" + done}, 1},             // CAN cancels the first
      {{"\x1b]7501;state=working\x1b" + done.substr(0)}, 1},  // ESC restarts
      {{"\x1b]7501;" + std::string(1025, 'a') + "\x07" + done}, 1},
      {{seq("state=working") + done}, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(scan_all(cases[i].chunks).size(), cases[i].reports) << i;

  // Split anywhere, a sequence is reported once, with its last piece.
  for (size_t cut = 1; cut < done.size(); ++cut) {
    // Each cut gets a fresh scanner. The sequence has 18 bytes, so the cuts run from 1 to 17 and
    // also fall inside the introducer and just before the terminator.
    StatusScanner s;
    std::vector<StatusReport> out;
    s.scan(done.substr(0, cut), out);
    EXPECT_TRUE(out.empty()) << cut;
    s.scan(done.substr(cut), out);
    ASSERT_EQ(out.size(), 1u) << cut;
    EXPECT_EQ(out[0].state, AgentStatus::done);
  }
}

TEST(StatusScanner, ParsesBodies) {
  // Unknown keys, a field without an equals sign and one without a key are skipped without
  // spoiling the rest.
  auto r = parse_status_body("v=0001;state=waiting;msg=a%20%20b;progress=42;x=1;noeq;=v");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, AgentStatus::waiting);
  EXPECT_EQ(r->msg, "a b");
  EXPECT_EQ(r->progress, 42);

  EXPECT_FALSE(parse_status_body("v=2;state=done"));
  // An unknown state refuses the whole body, even with a usable text beside it.
  EXPECT_FALSE(parse_status_body("state=busy;msg=hi"));
  EXPECT_FALSE(parse_status_body("progress=101"));
  // A bad later value clears the earlier 7, while the state keeps the report alive. 0100 is
  // refused although 100 is in range.
  for (const char* bad : {"progress=101", "progress=", "progress=5x", "progress=0100"}) {
    auto p = parse_status_body(std::string("state=working;progress=7;") + bad);
    ASSERT_TRUE(p) << bad;
    EXPECT_FALSE(p->progress) << bad;
  }
  // A later field wins, also when it only clears.
  EXPECT_FALSE(parse_status_body("msg=hi;msg=%20")) << "an empty text clears the earlier one";
}

TEST(StatusScanner, CleansText) {
  EXPECT_EQ(clean_status_text("100%25"), "100%");
  EXPECT_EQ(clean_status_text("50%zz"), "50%zz");
  EXPECT_EQ(clean_status_text("%"), "%");
  EXPECT_EQ(clean_status_text("  a\t\n b  "), "a b");
  EXPECT_EQ(clean_status_text("%E2%80%8B%01 %C2%A0"), "");  // zero-width, control, spaces
  EXPECT_EQ(clean_status_text("a%E2%80%8Bb"), "ab");
  // A lone FF byte is not valid UTF-8 and becomes the replacement character U+FFFD.
  EXPECT_EQ(clean_status_text("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(clean_status_text(std::string(300, 'x')), std::string(200, 'x'));
  // The limit is 200 characters. Here the cut falls right after the space, which is then trimmed,
  // leaving 199; with 198 before it, the space and one y still fit.
  EXPECT_EQ(clean_status_text(std::string(199, 'x') + " yyy"), std::string(199, 'x'));
  EXPECT_EQ(clean_status_text(std::string(198, 'x') + " yyy"), std::string(198, 'x') + " y");
}

TEST(StatusWatcher, EmitsEnvelopesAndDropsRepeats) {
  Watched w;
  status_watcher_feed(w.w, "out " + seq("state=done;msg=ok;progress=100"));
  status_watcher_feed(w.w, seq("state=done;msg=ok;progress=100"));
  // Held to the end of the test, since the name and envelope below are references into the app's
  // list.
  std::lock_guard lk(w.app.mu);
  ASSERT_EQ(w.app.events.size(), 1u);
  const auto& [name, env] = w.app.events[0];
  EXPECT_EQ(name, "agent-event");
  EXPECT_EQ(env.dump(), R"({"ws_session":"s1","agent_session_id":null,"agent":"","driver":"osc",)"
                        R"("event":{"type":"status","state":"done","msg":"ok","progress":100},"raw":null})");
}

TEST(StatusWatcher, LimitsTheRateButNeverHoldsAStateChange) {
  Watched w;
  auto start = w.clock.now()();
  for (int i = 0; i < 30; ++i) {
    status_watcher_feed(w.w, seq("state=working;msg=step" + std::to_string(i)));
    w.clock.advance(10ms);
  }
  status_watcher_feed(w.w, seq("state=done"));
  auto elapsed = w.clock.now()() - start;
  auto events = w.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["state"], "done");  // at once, not held back
  // 30 steps of 10 ms make 300 ms, so at most 3 + 2 = 5 events may have gone out for 31 reports.
  EXPECT_LE(events.size(), static_cast<size_t>(elapsed / 100ms) + 2);

  // The latest held-back text goes out about 100 ms after the previous event.
  Watched held;
  status_watcher_feed(held.w, seq("state=working;msg=a"));
  status_watcher_feed(held.w, seq("msg=b"));
  status_watcher_feed(held.w, seq("msg=c"));
  // Only the first text went out; the clock has not moved, so b and c are held back and c replaces
  // b.
  EXPECT_EQ(held.events().size(), 1u);
  held.clock.advance(100ms);
  held.settle();
  auto later = held.events();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1]["msg"], "c");
  // The held-back report carried no state of its own, and the earlier one is not filled in.
  EXPECT_EQ(later[1]["state"], nullptr);
}

TEST(StatusWatcher, IgnoresReplayedOutput) {
  TerminalService terminals;
  auto& hints = *terminals_state(terminals);
  const std::string done = seq("state=done");
  // The count covers the three letters and the whole first sequence, 21 bytes, so the error report
  // right behind them is the first live one.
  note_replay_hint(hints, "kept", true, done.size() + 3);
  Watched known("kept", &terminals);
  status_watcher_feed(known.w, "abc" + done + seq("state=error"));
  auto events = known.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["state"], "error");

  // Without a byte count the watcher goes by time: both reports fed at the same clock reading are
  // dropped, and the one 250 ms later is reported.
  note_replay_hint(hints, "burst", false, 0);
  Watched burst("burst", &terminals);
  status_watcher_feed(burst.w, done);
  status_watcher_feed(burst.w, seq("state=working"));
  EXPECT_TRUE(burst.events().empty());
  burst.clock.advance(250ms);
  status_watcher_feed(burst.w, seq("state=error"));
  EXPECT_EQ(burst.events().size(), 1u);

  // A hint without a watcher for it does not touch another session.
  Watched other("other", &terminals);
  status_watcher_feed(other.w, done);
  EXPECT_EQ(other.events().size(), 1u);
}

// A hint not taken within 10 s on the terminals' clock is forgotten.
TEST(StatusWatcher, AReplayHintAgesOnTheTerminalsClock) {
  ondrel::testing::FakeClock clock;
  // Only the terminals run on this clock; each watcher below has its own, which does not age the
  // hints.
  TerminalService terminals(clock.now());
  auto& hints = *terminals_state(terminals);
  const std::string done = seq("state=done");
  note_replay_hint(hints, "young", true, done.size());
  note_replay_hint(hints, "old", true, done.size());
  clock.advance(9s);
  Watched young("young", &terminals);
  status_watcher_feed(young.w, done);
  EXPECT_TRUE(young.events().empty());
  // Now exactly 10 s have passed, which is already too late: the old hint no longer hides the
  // report.
  clock.advance(1s);
  Watched old("old", &terminals);
  status_watcher_feed(old.w, done);
  EXPECT_EQ(old.events().size(), 1u);
}

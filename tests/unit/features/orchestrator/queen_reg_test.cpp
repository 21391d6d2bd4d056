#include "features/orchestrator/queen_reg.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

#include "features/hostfs/service.hpp"
#include "support/companion_test_support.hpp"

using namespace ondrel;
using Clock = RegistrationSet::Clock;
using namespace std::chrono_literals;

namespace {

// A registrar that plays a script of answers and records each request, and
// a notifier that records each note.
struct Script {
  std::deque<RegistrationAnswer> answers;
  RegistrationAnswer fallback = RegistrationAnswer::done();
  std::vector<std::string> requests;
  std::vector<RegistrationNote> notes;
  std::function<void()> during;  // runs while a request is out
  // Declared last because its callbacks use the members above: they exist before the set is built
  // and are still there when it is destroyed.
  RegistrationSet set{[this](const std::optional<std::string>& host, bool add, const std::string& id,
                             const std::string&) {
                        requests.push_back(std::string(add ? "add " : "remove ") + id + "@" + host.value_or("local"));
                        // The hook is emptied before it runs, so it fires for one request only,
                        // even if it causes another.
                        if (during) std::exchange(during, nullptr)();
                        // Once the script has run out, each further request gets the fallback,
                        // which is success unless a test changes it.
                        if (answers.empty()) return fallback;
                        auto a = answers.front();
                        answers.pop_front();
                        return a;
                      },
                      [this](const RegistrationNote& n) { notes.push_back(n); }};
};

const std::string kId = "session-0001";

}  // namespace

TEST(QueenRegistration, ListedAtOnceMakesNoNote) {
  Script s;
  s.set.update(kId, std::nullopt, "Rovur");
  // The pass time lies a little ahead of the clock, so the entry that was just added is certainly
  // due.
  s.set.pass(Clock::now() + 1s);
  EXPECT_EQ(s.requests, std::vector<std::string>{"add session-0001@local"});
  EXPECT_TRUE(s.notes.empty());
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), RegistrationState::registered);
  // With its entry registered, the set has nothing left to do and so names no next time.
  EXPECT_FALSE(s.set.next_due());
  s.set.pass(Clock::now() + 1h);  // a registered entry is not asked again
  EXPECT_EQ(s.requests.size(), 1u);
}

TEST(QueenRegistration, ARetryNowAsksAgainAtOnceAndLeavesARemovalAlone) {
  Script s;
  s.set.update(kId, std::nullopt, "Rovur");
  s.set.pass(Clock::now() + 1s);
  // A retry also applies to an entry that is already registered: it goes back to pending and costs
  // a second request.
  s.set.retry(kId);  // her host session came back
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), RegistrationState::pending);
  s.set.pass(Clock::now() + 1s);
  EXPECT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), RegistrationState::registered);
  // An entry that waits to be unregistered stays that way.
  s.fallback = RegistrationAnswer::failed("busy");
  // Forgetting does not drop the entry. It stays as removing until the daemon confirms, and a
  // retry must not turn it back into a registration.
  s.set.forget(kId, {});
  s.set.retry(kId);
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), RegistrationState::removing);
}

TEST(QueenRegistration, FailuresRetryWithGrowingDelayAndTellEachReasonOnce) {
  Script s;
  // Six equal failures cover the first pass and the five passes of the loop below.
  for (int i = 0; i < 6; ++i) s.answers.push_back(RegistrationAnswer::failed("not confirmed (no answer)"));
  s.set.update(kId, std::nullopt, "Rovur");
  auto t = Clock::now() + 1h;  // ahead of the clock however slow the machine
  s.set.pass(t);
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(registration_terminal_text(s.notes[0]),
            "Not registered as Orchestrator with Ondrel on this computer: not confirmed (no answer). Trying again in "
            "5 s.");
  EXPECT_EQ(
      registration_note_json(s.notes[0]).dump(),
      R"j({"session_id":"session-0001","host":null,"state":"failed","why":"not confirmed (no answer)","retry_s":5})j");
  // Each following wait: 10, 20, 40, 60, 60 s; nothing is asked before it.
  for (int wait : {5, 10, 20, 40, 60}) {
    // One second early, nothing may be asked. Had this pass sent a request, the due time checked
    // next would have moved on.
    s.set.pass(t + std::chrono::seconds(wait) - 1s);
    const size_t before = s.requests.size();
    EXPECT_EQ(*s.set.next_due(), t + std::chrono::seconds(wait)) << wait;
    // The asking times after the first pass are 5, 15, 35, 75 and 135 s, since each wait counts
    // from the previous try.
    t += std::chrono::seconds(wait);
    s.set.pass(t);
    EXPECT_EQ(s.requests.size(), before + 1) << wait;
  }
  EXPECT_EQ(*s.set.next_due(), t + 60s);
  EXPECT_EQ(s.notes.size(), 1u);  // the same reason is not repeated
  // A new reason is told; the success after a told failure is told too.
  s.answers.push_back(RegistrationAnswer::failed("busy"));
  s.set.pass(t += 60s);
  s.set.pass(t += 60s);
  ASSERT_EQ(s.notes.size(), 3u);
  EXPECT_EQ(s.notes[1].why, "busy");
  EXPECT_EQ(registration_terminal_text(s.notes[2]), "Registered as Orchestrator with Ondrel on this computer.");
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), RegistrationState::registered);
}

TEST(QueenRegistration, UnsupportedDaemonIsAskedEvery300SecondsWithoutANewNote) {
  Script s;
  s.fallback = RegistrationAnswer::unsupported(std::string(kLocalRegistrationUnsupported));
  s.set.update(kId, std::nullopt, "Rovur");
  auto t = Clock::now() + 1h;  // ahead of the clock however slow the machine
  s.set.pass(t);
  // One second short of 300, so this pass asks nothing; the passes at 0, 300 and 600 s make the
  // three requests.
  s.set.pass(t + 299s);
  s.set.pass(t + 300s);
  s.set.pass(t + 600s);
  EXPECT_EQ(s.requests.size(), 3u);
  ASSERT_EQ(s.notes.size(), 1u);
  // The note carries no retry time, and its text therefore promises none, although the set does
  // ask again.
  EXPECT_EQ(s.notes[0].retry_s, std::nullopt);
  EXPECT_EQ(registration_terminal_text(s.notes[0]),
            "Not registered as Orchestrator on this computer: " + std::string(kLocalRegistrationUnsupported) +
                ". Bus posts as the Orchestrator are marked unverified there until Ondrel is updated.");
}

TEST(QueenRegistration, RemovalGivesUpAfterTwentyFailures) {
  Script s;
  s.fallback = RegistrationAnswer::failed("gone");
  // An entry the set never held is removed too (an earlier run's).
  EXPECT_TRUE(s.set.forget(kId, ForgetFilter::on("build-box")));
  auto t = Clock::now() + 1h;  // ahead of the clock however slow the machine
  // Steps of 61 s exceed the longest back-off of 60 s, so each pass is due and sends exactly one
  // request.
  for (int i = 0; i < 20; ++i) s.set.pass(t += 61s);
  EXPECT_EQ(s.requests.size(), 20u);
  EXPECT_EQ(s.requests[0], "remove session-0001@build-box");
  // Only the first failure and the giving up are told; the 18 equal failures in between stay
  // silent.
  ASSERT_EQ(s.notes.size(), 2u);
  EXPECT_EQ(registration_terminal_text(s.notes[0]),
            "Could not remove the Orchestrator registration on build-box: gone. Trying again in 5 s.");
  EXPECT_EQ(s.notes[1].why, "gone; given up after 20 tries");
  EXPECT_EQ(registration_terminal_text(s.notes[1]),
            "Could not remove the Orchestrator registration on build-box: gone; given up after 20 tries.");
  // Giving up drops the entry, so a daemon that never answers well cannot keep it in the set for
  // good.
  EXPECT_EQ(s.set.size(), 0u);
}

TEST(QueenRegistration, MovingToAHostRemovesTheLocalEntryAndLateAnswersAreDropped) {
  Script s;
  s.set.update(kId, std::nullopt, "Rovur");
  s.set.pass(Clock::now() + 1s);
  // A session is registered in one place at a time: naming a new host turns the entry for this
  // computer into a removal and adds one for the host. The next pass sends both.
  s.set.update(kId, "build-box", "Rovur");
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), RegistrationState::removing);
  s.set.pass(Clock::now() + 2s);
  EXPECT_EQ(s.set.state_of(kId, std::nullopt), std::nullopt);
  EXPECT_EQ(s.set.state_of(kId, "build-box"), RegistrationState::registered);
  // A change while the request runs wins over its answer.
  Script late;
  late.fallback = RegistrationAnswer::failed("x");
  late.set.update(kId, std::nullopt, "Rovur");
  // The registrar calls back into the set while a pass is running, so the pass must not hold a
  // plain lock that an update needs. The failure it then returns belongs to the replaced request:
  // it makes no note, and the entry stays pending for a new one.
  late.during = [&] { late.set.update(kId, std::nullopt, "Rovur"); };
  late.set.pass(Clock::now() + 1s);
  EXPECT_TRUE(late.notes.empty());
  EXPECT_EQ(late.set.state_of(kId, std::nullopt), RegistrationState::pending);
}

TEST(QueenRegistration, RefusedIdsAndHostsAreNeverRegistered) {
  // Bytes above 127 are refused whatever the locale calls letters.
  for (std::string id : {std::string(7, 'a'), std::string(129, 'a'), std::string("abc/defgh"), std::string("abc defgh"),
                         std::string("abcdefg\xC3\xAA"), std::string("abcdefg\xB5")})
    EXPECT_FALSE(is_queen_registration_id(id)) << id;
  // The upper limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(is_queen_registration_id(std::string(128, 'a')));
  EXPECT_TRUE(is_queen_registration_id("a.b:c_d-e"));
  // Control characters of a reason never reach the terminal.
  RegistrationNote n{kId, std::nullopt, RegistrationState::failed, std::string("bad\x1b[2Jthing\x07"), std::nullopt};
  EXPECT_EQ(registration_terminal_text(n), "Not registered as Orchestrator with Ondrel on this computer: bad[2Jthing.");
  // The 15 bytes are a line break of 2, the dim-text sequence of 4 and the tag of 9. This escape
  // is added by the function itself, so it must come after the reason has been stripped.
  EXPECT_EQ(registration_terminal_bytes(n).substr(0, 15), "\r\n\x1b[2m[Ondrel] ");
}

TEST(QueenRegistration, JudgingAnswers) {
  const std::string empty = R"({"kind":"queens.list","queens":[]})";
  const std::string listed = R"({"kind":"queens.list","queens":[{"session_id":"session-0001"}]})";
  // The list in the body decides, not the status alone. An add succeeds when the session is listed
  // and a removal when it is absent, and both report the kind registered. A list with status 400,
  // unreadable text or another document kind counts as a failure, and an error object supplies its
  // own code and message as the reason.
  struct Case {
    bool add;
    uint64_t status;
    std::string body;
    RegistrationAnswer::Kind kind;
    std::string why;
  } cases[] = {
      {true, 200, listed, RegistrationAnswer::Kind::registered, ""},
      {true, 200, empty, RegistrationAnswer::Kind::failed, "Ondrel on the host did not list the session (HTTP 200)"},
      {false, 200, empty, RegistrationAnswer::Kind::registered, ""},
      {false, 200, listed, RegistrationAnswer::Kind::failed,
       "Ondrel on the host did not confirm the removal (HTTP 200)"},
      {true, 400, listed, RegistrationAnswer::Kind::failed, "Ondrel on the host did not list the session (HTTP 400)"},
      {true, 200, "not json", RegistrationAnswer::Kind::failed,
       "Ondrel on the host did not list the session (HTTP 200)"},
      {true, 409, R"({"ok":false,"error":{"code":"denied","message":"no"}})", RegistrationAnswer::Kind::failed,
       "denied: no"},
      {true, 200, R"({"kind":"other","queens":[{"session_id":"session-0001"}]})", RegistrationAnswer::Kind::failed,
       "Ondrel on the host did not list the session (HTTP 200)"},
  };
  for (const auto& c : cases) {
    auto a = queen_reg_judge_answer(c.add, kId, c.status, c.body);
    EXPECT_EQ(a.kind, c.kind) << c.body;
    EXPECT_EQ(a.why, c.why) << c.body;
  }
}

// The requests against the stand-in daemon's stateful list and its faults.
TEST(QueenRegistration, CallsTheCompanionDaemon) {
  ondrel::testing::StandinWorld w;
  HostFileService files;
  auto add = [&] { return queen_reg_call(files, std::nullopt, true, kId, "Rovur"); };
  auto a = add();
  EXPECT_EQ(a.kind, RegistrationAnswer::Kind::registered) << a.why;
  auto listed = json::parse(ondrel::testing::read_text(w.data / "standin-queens.json"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::dump(*listed), R"([{"session_id":"session-0001","name":"Rovur"}])");
  // A confirmed removal also comes back as registered, which here means that the request was
  // fulfilled.
  EXPECT_EQ(queen_reg_call(files, std::nullopt, false, kId, "").kind, RegistrationAnswer::Kind::registered);

  w.scenario({{"queens", {{"leave_out", true}}}});
  a = add();
  EXPECT_EQ(a.kind, RegistrationAnswer::Kind::failed);
  EXPECT_EQ(a.why, "Ondrel on the host did not list the session (HTTP 200)");
  w.scenario({{"queens", {{"error", {{"code", "refused"}, {"message", "not today"}}}}}});
  a = add();
  EXPECT_EQ(a.why, "refused: not today");
  // A 404 means that the daemon lacks the feature. It is kept apart from a failure because the set
  // then asks every 300 s instead of using the growing back-off.
  w.scenario({{"queens", {{"status", 404}}}});
  a = add();
  EXPECT_EQ(a.kind, RegistrationAnswer::Kind::unsupported);
  EXPECT_EQ(a.why, kLocalRegistrationUnsupported);
  w.scenario({{"routes", Json::array()}});
  // The reset stands between the new scenario and the call, so the answer does not rest on service
  // state left by the calls above.
  reset_service_state_for_tests();
  EXPECT_EQ(add().kind, RegistrationAnswer::Kind::unsupported);
}

TEST(QueenRegistration, RetryAsksAgainAtOnceButLeavesARemovalAlone) {
  Script s;
  s.answers.push_back(RegistrationAnswer::failed("host away"));
  s.set.update(kId, std::string("build"), "Rovur");
  auto t = Clock::now() + 1h;
  s.set.pass(t);
  ASSERT_EQ(s.set.state_of(kId, std::string("build")), RegistrationState::failed);
  // Started again on the host: asked now, not after the back-off.
  s.set.retry(kId);
  EXPECT_EQ(s.set.state_of(kId, std::string("build")), RegistrationState::pending);
  // This pass uses the same time as the failed one. Under the back-off the entry would be due 5 s
  // later, so being asked here shows that the retry cleared the wait.
  s.set.pass(t);
  EXPECT_EQ(s.set.state_of(kId, std::string("build")), RegistrationState::registered);
  s.set.forget(kId, ForgetFilter::every_host());
  s.set.retry(kId);
  EXPECT_EQ(s.set.state_of(kId, std::string("build")), RegistrationState::removing);
}

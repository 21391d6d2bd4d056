/*
 * Checks how a refused call is worded and where it is written. refusal_event builds the JSON
 * entry, and log_refused_call writes it to standard error until init_refusal_log has named the
 * logbook's folder, after which it goes to the function given to set_logbook_append. That state
 * outlives a test, so the tests that log reset it first and again at the end.
 */
#include "features/queen/refusal_log.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;

TEST(RefusalLog, TheEntryNamesTheCallerAndItsProcess) {
  CallerRecord rec{"ab", CallerKind::worker, 4711, "socket"};
  EXPECT_EQ(pid_text(rec), "pid 4711 (socket)");
  EXPECT_EQ(pid_text(CallerRecord{"ab", CallerKind::worker, std::nullopt, "socket"}), "pid unknown");
  EXPECT_EQ(json::dump(caller_record_json(rec)),
            R"j({"session":"ab","kind":"worker","pid":4711,"pid_source":"socket"})j");

  // refusal_event gets the process as text and reads the number back out of it: "pid 4711
  // (socket)" gives 4711. A session fills both "key" and "session".
  EXPECT_EQ(
      json::dump(refusal_event("cloud_post", "ab", KnownCaller{"ab", CallerKind::worker}, "pid 4711 (socket)", "No.")),
      R"j({"pid":4711,"kind":"cloud.refused","tool":"cloud_post","by":"worker · pid 4711 (socket)","summary":"No.","key":"ab","session":"ab"})j");
  // Without a session, "key" and "session" are left out, whereas "pid" stays as null when the text
  // holds no number.
  EXPECT_EQ(
      json::dump(refusal_event("initialize", "", std::nullopt, "pid unknown (host build)", "No.")),
      R"j({"pid":null,"kind":"cloud.refused","tool":"initialize","by":"unknown caller · pid unknown (host build)","summary":"No."})j");
  // The Lead is named alone, without the process text that the other callers carry in "by".
  EXPECT_EQ(refusal_event("cloud_post", "", KnownCaller{"", CallerKind::lead}, "pid 9 (socket)", "No.")["by"], "Lead");
  EXPECT_EQ(refusal_event("x", "", std::nullopt, "pid +12 (socket)", "No.")["pid"], 12);
}

TEST(RefusalLog, WritesEveryRefusalToStandardErrorUntilTheLogbookIsKnown) {
  reset_refusal_log_for_tests();
  ::testing::internal::CaptureStderr();
  // Logged twice on purpose: two equal refusals must give two lines, none swallowed as a repeat.
  log_refused_call("cloud_post", "", std::nullopt, "pid 5 (socket)", "Refused.");
  log_refused_call("cloud_post", "", std::nullopt, "pid 5 (socket)", "Refused.");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line =
      R"j(cloud tool refused: {"pid":5,"kind":"cloud.refused","tool":"cloud_post","by":"unknown caller · pid 5 (socket)","summary":"Refused."})j";
  EXPECT_EQ(err, line + "\n" + line + "\n");

  Sandbox box;
  // init_refusal_log removes a file of this name from the folder it gets first, which is checked
  // right after the call.
  write_text(box.root / "cloud-callers.json", "{}");
  std::vector<std::pair<std::filesystem::path, Json>> appended;
  init_refusal_log(box.root, box.root / "logbook");
  EXPECT_FALSE(std::filesystem::exists(box.root / "cloud-callers.json"));
  init_refusal_log(box.root, box.root / "elsewhere");  // set once
  init_refusal_log(box.root, box.root / "logbook");    // no file: nothing to say
  bool refuse = false;
  // One writer serves both outcomes: it stores the entry until `refuse` is set, then fails as a
  // full logbook would.
  set_logbook_append([&](const std::filesystem::path& folder, const Json& e) -> std::expected<void, std::string> {
    if (refuse) return std::unexpected(std::string("the month is full"));
    appended.emplace_back(folder, e);
    return {};
  });
  ::testing::internal::CaptureStderr();
  log_refused_call("cloud_folder", "s", KnownCaller{"s", CallerKind::queen}, "pid 7 (socket)", "No.");
  refuse = true;
  log_refused_call("cloud_folder", "s", KnownCaller{"s", CallerKind::queen}, "pid 8 (socket)", "No.");
  // This is all of standard error for both calls. The entry the logbook took is not printed as
  // well, and for the one it turned down only the reason appears.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "logbook: the month is full\n");
  ASSERT_EQ(appended.size(), 1u);
  // Still the first folder: the later call with "elsewhere" changed nothing.
  EXPECT_EQ(appended[0].first, box.root / "logbook");
  EXPECT_EQ(appended[0].second["by"], "queen · pid 7 (socket)");
  reset_refusal_log_for_tests();
}

TEST(RefusalLog, EveryRefusalOfOneCallerIsLoggedWithItsOwnSentence) {
  reset_refusal_log_for_tests();
  Sandbox box;
  init_refusal_log(box.root, box.root / "logbook");
  std::vector<Json> appended;
  set_logbook_append([&](const std::filesystem::path&, const Json& e) -> std::expected<void, std::string> {
    appended.push_back(e);
    return {};
  });
  // The same refusal again and again, within the same minute.
  for (int i = 0; i < 12; ++i)
    log_refused_call("cloud_message_session", "w", KnownCaller{"w", CallerKind::worker}, "pid 7 (socket)", "No.");
  // Tool, caller, process and sentence are the same in all twelve calls, so any merging or rate
  // limit would leave fewer entries.
  ASSERT_EQ(appended.size(), 12u);
  for (const auto& e : appended) EXPECT_EQ(e["summary"], "No.");
  reset_refusal_log_for_tests();
}

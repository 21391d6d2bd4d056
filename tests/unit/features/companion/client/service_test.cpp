// The connection to the companion tool's service, against the stand-in
// `ondrel` on a test login PATH, and the rules it keeps.
#include "features/companion/client/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "features/companion/client/routes.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace ondrel::testing;

TEST(CompanionService, StartsRecordsCallsAndStopsItsOwnDaemon) {
  StandinWorld w;
  // The folder is set before the first connect, because the record of the started daemon is looked
  // for under it further down.
  set_service_data_folder(w.app);
  auto handle = connect_service(false);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->socket, w.socket());
  EXPECT_EQ(handle->capabilities["kind"], "capabilities");
  EXPECT_EQ(w.runs({"serve", "--daemon"}).size(), 1u);
  auto pid = w.daemon_pid();
  ASSERT_TRUE(pid);
  // The daemon is the application's own: recorded with its identity.
  auto record = parse_own_daemon_record(read_text(w.app / kOwnDaemonFile));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->pid, static_cast<uint32_t>(*pid));
  EXPECT_EQ(record->data_dir, fs::canonical(w.data).string());
  EXPECT_TRUE(is_daemon_command_line(record->command)) << record->command;
  // The mask drops bits outside the plain read, write and execute ones, so the comparison is for
  // exactly 0600: a single group or other bit fails it.
  EXPECT_EQ(fs::status(w.app / kOwnDaemonFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The link states seen in these tests are 0 for no cached handle, 1 for nothing listening, 2 for
  // a listening service whose document was refused, and 3 for an accepted one.
  EXPECT_EQ(cached_link_state(), 3);
  // Served from the cache afterwards.
  ASSERT_TRUE(connect_service(true));
  // Still one read after two connects: the second was answered by the stored handle.
  EXPECT_EQ(w.requests("GET", "/v1/local/capabilities"), 1u);
  EXPECT_EQ(probe_service(), std::make_pair(true, true));

  // Routes by kind.
  auto post = service_post_kind("agent.post", {{"project_root", "/p q"}, {"text", "hi"}});
  ASSERT_EQ(post.kind, ServiceReply::Kind::Answered);
  EXPECT_TRUE(post.answer.ok);
  // The project root travels in the query, percent-encoded: "/p q" becomes %2Fp%20q.
  EXPECT_EQ(w.requests("POST", "/v1/local/agent/post?project_root=%2Fp%20q"), 1u);
  // This kind cannot do without a project root, so the call ends as None. bus.claim below is sent
  // all the same, with an empty project_root parameter.
  EXPECT_EQ(service_post_kind("agent.post", {{"text", "no root"}}).kind, ServiceReply::Kind::None);
  // A refusal by the service still counts as Answered, since an exchange took place; only
  // answer.ok tells it from a success. Its nested error object is flattened to one code and one
  // error text.
  auto refused = service_post_kind("bus.claim", {{"standin_error", {{"code", "taken"}, {"message", "Taken."}}}});
  ASSERT_EQ(refused.kind, ServiceReply::Kind::Answered);
  EXPECT_FALSE(refused.answer.ok);
  EXPECT_EQ(parse_service_error(Json::parse(refused.answer.text), "x"),
            Json::parse(R"({"ok":false,"code":"taken","error":"Taken."})"));
  EXPECT_EQ(w.requests("POST", "/v1/local/bus/claim?project_root="), 1u);
  // The id fills the {id} slot percent-encoded, so "c 1" arrives as c%201 and stays one path
  // segment.
  EXPECT_EQ(service_post_kind_template("cloud.computer.ack", "/v1/local/cloud/computers/{id}/stop", "c 1", {}).kind,
            ServiceReply::Kind::Answered);
  EXPECT_EQ(w.requests("POST", "/v1/local/cloud/computers/c%201/stop"), 1u);
  EXPECT_EQ(service_post_kind_path("queens.list", "/v1/local/queens/remove", {}).kind, ServiceReply::Kind::Answered);
  EXPECT_TRUE(offers_chat_prepare(2));

  // The counts are the run's own: earlier tests in this process may have counted failures of the label.
  auto failures = [] {
    auto table = call_stats_snapshot();
    // The label may not be in the table yet, so it is looked up with find and a missing entry
    // counts as 0.
    auto it = table.labels.find("socket GET decisions.list");
    return it == table.labels.end() ? uint64_t{0} : uint64_t(it->second.failures);
  };
  uint64_t failed_before = failures();
  auto got = service_get("decisions.list", std::nullopt, {{"project_root", "/p"}, {"limit", "--all"}}, 5s);
  ASSERT_EQ(got.kind, GetOutcome::Kind::Answered);
  EXPECT_EQ(Json::parse(got.answer.text)["path"], "/v1/local/decisions?project_root=%2Fp");
  EXPECT_EQ(failures(), failed_before);

  auto tool = service_tool_call("echo", {{"q", 1}}, std::string("/p"), true);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->status, 200);
  auto logged = w.log();
  // The log holds every request so far, so it is searched from the back for the latest tool call.
  // Entries without a path read as "" and are passed over.
  auto last_tool = std::find_if(logged.rbegin(), logged.rend(),
                                [](const Json& e) { return e.value("path", "") == "/v1/tools/call"; });
  ASSERT_NE(last_tool, logged.rend());
  // The body is compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(json::dump((*last_tool)["body"]), R"({"name":"echo","arguments":{"q":1},"projectRoot":"/p"})");

  // An older daemon without the route: none, and the handle is dropped.
  w.scenario({{"status", {{"/v1/local/bus/release", 404}, {"/v1/local/knowledge/removed", 502}}}});
  // A 404 means no such route and gives None, while the 502 further down gives Failed with a
  // message. The cache is checked between the two, because the second post connects again and
  // would fill it.
  EXPECT_EQ(service_post_kind("bus.release", {}).kind, ServiceReply::Kind::None);
  EXPECT_EQ(cached_service_handle(true).state, CacheState::Empty);
  EXPECT_EQ(cached_link_state(), 0);
  auto bad = service_post_kind("knowledge.removed", {{"project_root", "/p"}});
  ASSERT_EQ(bad.kind, ServiceReply::Kind::Failed);
  EXPECT_EQ(bad.message, "the Ondrel service answered 502");
  EXPECT_EQ(w.requests("GET", "/v1/local/capabilities"), 2u);  // read again after the drop

  // The exit stops exactly this daemon, by asking it first.
  stop_own_daemon(w.app / kOwnDaemonFile);
  EXPECT_FALSE(fs::exists(w.app / kOwnDaemonFile));
  EXPECT_FALSE(StandinWorld::alive(*pid));
  EXPECT_EQ(w.requests("POST", "/v1/shutdown"), 1u);
}

TEST(CompanionService, QuietGateAndRefusedDocument) {
  StandinWorld w;
  // The marker is on disk before the folder is set, so the gate is found closed without any call
  // to set_service_quiet().
  write_text(w.app / "ondrel-service-stopped", "stopped in Settings > Ondrel\n");
  set_service_data_folder(w.app);
  EXPECT_TRUE(service_quiet());
  EXPECT_FALSE(connect_service(false));
  // Negative is a stored failed connect, unlike Empty, which is what a dropped handle leaves
  // behind.
  EXPECT_EQ(cached_service_handle(false).state, CacheState::Negative);
  EXPECT_EQ(cached_link_state(), 1);  // nothing listens
  EXPECT_TRUE(w.runs({"serve", "--daemon"}).empty());
  auto health = service_health_probe(600ms);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), "nothing listens on " + w.socket());
  // With no time at all nothing is tried, so the error must not claim that nothing listens.
  EXPECT_EQ(service_health_probe(0s).error(), "no attempt fit in the time limit");

  set_service_quiet(false);
  EXPECT_FALSE(fs::exists(w.app / "ondrel-service-stopped"));
  // A start that brings nothing up closes the gate for 300 seconds.
  w.scenario({{"daemon_no_start", true}});
  EXPECT_FALSE(connect_service(true));
  // Without this the second connect could be answered from the stored failure. With the cache
  // cleared, only the start gate can keep the run count at 1.
  forget_service_handle();
  EXPECT_FALSE(connect_service(true));
  EXPECT_EQ(w.runs({"serve", "--daemon"}).size(), 1u);
  set_service_quiet(true);
  EXPECT_EQ(read_text(w.app / "ondrel-service-stopped"), "stopped in Settings > Ondrel\n");

  // A daemon that another program started is used, and never recorded.
  w.scenario({{"capabilities_kind", "other"}});
  // The daemon is launched straight from the shell, past connect_service(), and the gate was
  // closed again above, so the client has no part in the start.
  ASSERT_EQ(std::system((w.bin.string() + "/ondrel serve --daemon 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(connect_service(false));
  // The refused document gives no handle, yet the socket stays known; the tool call below depends
  // on that.
  EXPECT_EQ(cached_service_socket(), w.socket());
  EXPECT_EQ(cached_link_state(), 2);  // a listening service, its document refused
  EXPECT_EQ(probe_service(), std::make_pair(true, false));
  // The tool call falls back to the socket of the refused document.
  auto tool = service_tool_call("fail", Json::object(), std::nullopt, false);
  ASSERT_TRUE(tool);
  // An error status is still a result: the call returns a value, and the caller has to look at
  // status.
  EXPECT_EQ(tool->status, 400);
  EXPECT_FALSE(fs::exists(w.app / kOwnDaemonFile));

  fs::path up = w.root / "up.ok";
  write_up_check(up);
  EXPECT_EQ(read_text(up), "up\n");
  w.scenario({{"hang", true}});
  // The daemon accepts and then stays silent, which must read differently from a socket where
  // nothing listens. Only the start of the text is compared, as the rest varies.
  auto hung = service_health_probe(2500ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with(w.socket() + " took the connection but gave no answer (")) << hung.error();
  auto timed = service_get_path(w.socket(), "/health", "health", 300ms);
  EXPECT_EQ(timed.kind, GetOutcome::Kind::TimedOut);
  // No connection at all leaves failure unset, so a caller can tell it from an exchange that broke
  // off.
  EXPECT_EQ(service_get_path((w.root / "none.sock").string(), "/", "x", 1s).failure, std::nullopt);
}

TEST(CompanionService, AHandleWhoseSocketNoLongerConnectsIsNoServiceOrAFailedExchange) {
  StandinWorld w;
  // The daemon goes away while its handle is still cached: callers with a
  // command-line road take it as no service; signed requests as a failure.
  for (auto [unreachable, kind] : {std::pair{Unreachable::NotOffered, ServiceReply::Kind::None},
                                   std::pair{Unreachable::Failed, ServiceReply::Kind::Failed}}) {
    // The service state belongs to the process and outlives a pass of the loop, so each pass
    // resets it and sets the folder again.
    reset_service_state_for_tests();
    set_service_data_folder(w.app);
    ASSERT_TRUE(connect_service(true));
    // The daemon is stopped behind the client's back, so the post below starts from a handle that
    // still looks good.
    w.stop_daemon();
    auto reply = service_post_kind("agent.post", {{"project_root", "/p"}}, {}, kPostReadLimit, unreachable);
    EXPECT_EQ(reply.kind, kind);
    EXPECT_EQ(reply.message, kind == ServiceReply::Kind::Failed ? "the Ondrel service could not be reached" : "");
    // The dead handle is dropped in both cases, so a later call has to connect anew instead of
    // failing on the same socket.
    EXPECT_EQ(cached_service_handle(true).state, CacheState::Empty);
  }
}

TEST(CompanionService, CallersThatDoNotWaitAnswerAtOnceDuringAStart) {
  StandinWorld w;
  // The start brings nothing up: a 3-second wait, which lasts until the
  // test moves the clock on.
  set_service_start_clock(w.start_clock.now(), w.start_clock.sleep());
  w.scenario({{"daemon_no_start", true}});
  std::thread starter([] { EXPECT_FALSE(connect_service(true)); });
  // Waits until the starter is inside its start wait. Without this the connect below could come
  // first and begin the start itself.
  w.start_clock.wait_for_sleepers(1);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect_service(false));
  // Measured on the real clock, since the test clock stands still here. A connect that joined the
  // wait would hang, as the clock is moved on only afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  auto waiter = std::async(std::launch::async,
                           [] { return connect_service(true); });  // waits, and takes the outcome stored
  // The waiter may arrive before or after this step. Either way it gets the stored failure and
  // starts no second daemon, which the run count of 1 confirms.
  w.start_clock.advance(3s);
  EXPECT_FALSE(waiter.get());
  starter.join();
  EXPECT_EQ(w.runs({"serve", "--daemon"}).size(), 1u);
  EXPECT_EQ(cached_service_handle(false).state, CacheState::Negative);
}

TEST(ServiceRules, LifetimesGateDocumentAndAnnouncement) {
  // An entry goes stale at 30 s with false and at 120 s with true, and the limit itself already
  // counts as stale: 29999 ms is fresh, 30 s is not.
  EXPECT_FALSE(service_entry_stale(false, 29999ms));
  EXPECT_TRUE(service_entry_stale(false, 30s));
  EXPECT_FALSE(service_entry_stale(true, 119999ms));
  EXPECT_TRUE(service_entry_stale(true, 120s));
  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(start_allowed(std::nullopt, now));
  // The time is passed in, so 300 seconds need no waiting: 299 s after the last start is too
  // early, exactly 300 s is allowed.
  EXPECT_FALSE(start_allowed(now - 299s, now));
  EXPECT_TRUE(start_allowed(now - 300s, now));

  // Acceptance needs status 200 exactly, the right kind and routes as an array; unknown keys such
  // as x do no harm.
  EXPECT_TRUE(accept_capabilities(200, R"({"kind":"capabilities","routes":[],"x":1})"));
  EXPECT_FALSE(accept_capabilities(201, R"({"kind":"capabilities","routes":[]})"));
  EXPECT_FALSE(accept_capabilities(200, R"({"kind":"other","routes":[]})"));
  EXPECT_FALSE(accept_capabilities(200, R"({"kind":"capabilities","routes":{}})"));
  EXPECT_FALSE(accept_capabilities(200, "not json"));

  auto a = parse_socket_announcement(
      "starting\n{\"kind\":\"service.socket\",\"socket\":\"/s\",\"listening\":true}\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->socket, "/s");
  EXPECT_TRUE(a->listening);
  // Only a JSON true counts as listening. The string "yes" reads as false, but the announcement
  // itself is still accepted.
  EXPECT_FALSE(parse_socket_announcement(R"({"kind":"service.socket","socket":"/s","listening":"yes"})")->listening);
  // The first JSON object decides: one of another kind ends the search, although a proper
  // announcement follows it.
  EXPECT_FALSE(parse_socket_announcement(
      "{\"kind\":\"other\"}\n{\"kind\":\"service.socket\",\"socket\":\"/s\",\"listening\":true}\n"));
  EXPECT_FALSE(parse_socket_announcement("no json at all\n"));
}

}  // namespace
}  // namespace ondrel

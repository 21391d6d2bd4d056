// The host file service's operations over the companion tool's daemon on
// the host (Orchestrator registration and bus lists) and its language
// servers. The companion stand-in plays the host's tool and daemon; a small
// python3 program plays a language server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::ServicePipe;
using testing::TempHome;

fs::path standin_binary() { return fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel"; }

// A reply without an error reads as "<ok>", so a comparison that expected an error fails with a
// clear text in place of an exception.
std::string err_of(const ServicePipe::Reply& r) { return r.head.value("err", std::string("<ok>")); }

// A host home with the companion stand-in on the service's PATH and its
// data folder in ~/.ondrel.
class CompanionHost {
 public:
  // The variable is cleared for this process, as its children would inherit it and look for their
  // data outside the temporary home.
  CompanionHost() : no_data_dir_("ONDREL_DATA_DIR", std::nullopt) {
    // Writing this file is what creates the .ondrel folder.
    h.write(".ondrel/.keep", "");
    fs::create_directories(h.path(".local/bin"));
    fs::create_symlink(standin_binary(), h.path(".local/bin/ondrel"));
  }
  ~CompanionHost() {
    std::ifstream in(h.path(".ondrel/daemon.pid"));
    long pid = 0;
    // The daemon runs on by itself, so the pid file is the only handle on it. Values up to 1 are
    // skipped: 0 and negative numbers would signal whole process groups, and 1 is the system's
    // first process.
    if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  // A daemon that is already running follows a new scenario too. The tests rely on this to change
  // its routes without a restart.
  void scenario(const Json& s) { h.write(".ondrel/standin-scenario.json", json::dump(s)); }
  void start_daemon() {
    auto run = process::run(process::Command::argv(standin_binary().string(), {"serve", "--daemon"})
                                .env("HOME", h.home())
                                .unset("ONDREL_DATA_DIR"));
    // A failed assertion leaves only this function. The test that called it goes on and fails at
    // its own checks.
    ASSERT_TRUE(run && run->success());
    // The command may return before the daemon listens, so the socket file is awaited for up to 5
    // s.
    ondrel::testing::eventually([&] { return fs::exists(h.path(".ondrel/daemon.sock")); }, std::chrono::seconds(5),
                                std::chrono::milliseconds(10));
  }
  // Counts what really reached the daemon, which also allows the check that a request was never
  // sent.
  size_t requests(const std::string& method, const std::string& path) const {
    return testing::standin_requests(h.path(".ondrel"), method, path);
  }

  TempHome h;

 private:
  testing::EnvGuard no_data_dir_;
};

const Json kBusRoute = Json::parse(
    R"({"kind":"bus.list","method":"GET","path":"/v1/local/bus","params":["project_root","limit"]})");
// Both routes have the same kind, so adding and removing can only be told apart by the path.
const Json kQueenRoutes = Json::parse(R"([{"kind":"queens.list","method":"POST","path":"/v1/local/queens"},
                                          {"kind":"queens.list","method":"POST","path":"/v1/local/queens/remove"}])");

TEST(HostfsDaemonOps, QueensRegistration) {
  CompanionHost c;
  ServicePipe s(c.h.home());
  // Seven characters are too few for a session id; the eight of "abcd1234" below get past this
  // check.
  EXPECT_EQ(err_of(s.call(Json{{"op", "queens"}, {"action", "add"}, {"session_id", "abc1234"}})), "invalid session id");
  // The array holds a valid word and still has to be refused: the action must be a text by itself.
  // The object checks that an odd type gives the same answer and no crash.
  for (const Json& action : {Json("list"), Json::array({"add"}), Json::object()})
    EXPECT_EQ(err_of(s.call(Json{{"op", "queens"}, {"action", action}, {"session_id", "abcd1234"}})),
              "unknown queens action")
        << action;
  // The request is valid now, but no daemon has been started. That is reported as `absent`, not as
  // an error.
  EXPECT_EQ(s.call(Json{{"op", "queens"}, {"action", "add"}, {"session_id", "abcd1234"}}).head["absent"],
            "no Ondrel service listens on the host");

  // A daemon that offers the bus alone stands for a tool too old for registration.
  c.scenario(Json{{"routes", Json::array({kBusRoute})}});
  c.start_daemon();
  auto old = s.call(Json{{"op", "queens"}, {"action", "add"}, {"session_id", "queen:1234"}});
  EXPECT_EQ(old.head["absent"], "the host's Ondrel does not offer Orchestrator registration (3.12.3 or newer)");
  // The service decided by the list of routes and did not try the request to see whether it fails.
  EXPECT_EQ(c.requests("POST", "/v1/local/queens"), 0u);

  // The same service and the same daemon go on with new routes, so the earlier `absent` must not
  // have been remembered.
  c.scenario(Json{{"routes", kQueenRoutes}});
  auto added = s.call(Json{
      {"op", "queens"}, {"action", "add"}, {"session_id", "queen:1234"}, {"name", "  " + std::string(100, 'n') + " "}});
  ASSERT_EQ(added.head["ok"], true) << added.line;
  EXPECT_EQ(added.head["status"], 200);
  auto answer = json::parse(added.body);
  ASSERT_TRUE(answer);
  // The name is trimmed first and then cut: of 2 + 100 + 1 characters the blanks go, and 80 of the
  // 100 letters stay.
  EXPECT_EQ((*answer)["body"], (Json{{"session_id", "queen:1234"}, {"name", std::string(80, 'n')}}));
  auto blank = s.call(Json{{"op", "queens"}, {"action", "add"}, {"session_id", "queen:1234"}, {"name", "   "}});
  // A name of blanks is empty after trimming and is left out altogether, not sent as "".
  EXPECT_EQ(json::parse(blank.body).value()["body"], (Json{{"session_id", "queen:1234"}})) << blank.line;
  auto removed = s.call(Json{{"op", "queens"}, {"action", "remove"}, {"session_id", "queen:1234"}, {"name", "x"}});
  // Removing needs the id only, so the name in the request is not passed on.
  EXPECT_EQ(json::parse(removed.body).value()["body"], (Json{{"session_id", "queen:1234"}}));
}

TEST(HostfsDaemonOps, BusListsPerRoot) {
  CompanionHost c;
  c.h.write("src/a/.keep", "");
  c.h.write("src/b/.keep", "");
  // A second name for the first folder, used to see that roots are compared by where they lead.
  fs::create_symlink(c.h.path("src/a"), c.h.path("src/a-link"));
  // Held in an optional so that the service can be replaced by a fresh one halfway through the
  // test.
  std::optional<ServicePipe> s(std::in_place, c.h.home());
  auto bus = [&](Json roots, Json limit) {
    return s->call(Json{{"op", "bus_lists"}, {"roots", std::move(roots)}, {"limit", std::move(limit)}});
  };
  EXPECT_EQ(err_of(bus(Json::array(), 5)), "roots must be 1 to 16 folders");
  // One root more than the limit of 16. The same folder 17 times shows that roots are counted
  // before equal ones are merged.
  EXPECT_EQ(err_of(bus(Json(std::vector<std::string>(17, c.h.path("src/a"))), 5)), "roots must be 1 to 16 folders");
  // JSON true has to be refused although Python would count it as the number 1.
  EXPECT_EQ(err_of(bus(Json::array({c.h.path("src/a")}), true)), "limit must be 1 to 2000");
  EXPECT_EQ(err_of(bus(Json::array({c.h.path("src/a")}), 2001)), "limit must be 1 to 2000");

  // Without a daemon: the companion tool's command line, one root each.
  Json roots = Json::array({c.h.path("src/a"), "/etc", c.h.path("src/a-link"), c.h.path("src/b")});
  auto cli = bus(roots, 20);
  ASSERT_EQ(cli.head["ok"], true) << cli.line;
  EXPECT_EQ(cli.head["via"], "cli");
  auto items = json::parse(cli.body).value();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["doc"]["project_root"], c.h.path("src/a"));
  // The refused root fails alone; the roots around it are still answered, and the order is kept.
  EXPECT_EQ(items[1]["err"], "outside the jail: /etc");
  // The link leads to src/a, which has been answered already, so the item only points that out and
  // the messages are not sent twice.
  EXPECT_EQ(items[2], (Json{{"root", c.h.path("src/a-link")}, {"same", true}}));
  EXPECT_EQ(items[3]["doc"]["kind"], "bus.list");

  // With the daemon's bus route (a new service: the route found missing is
  // remembered for a minute); a registry makes answers cacheable.
  c.h.write(".ondrel/agents/registry.json", R"({"scratchpad":[{"id":"all","project_root":""}]})");
  c.scenario(Json{{"routes", Json::array({kBusRoute})}});
  c.start_daemon();
  s.emplace(c.h.home());
  auto first = bus(Json::array({c.h.path("src/a"), c.h.path("src/b")}), 20);
  EXPECT_EQ(first.head["via"], "socket") << first.line;
  // `read` counts the roots that were asked for anew, and `kept` those answered from memory.
  // Together they cover the 2 roots sent.
  EXPECT_EQ(first.head["read"], 2);
  auto docs = json::parse(first.body).value();
  EXPECT_EQ(docs[0]["doc"]["query"]["project_root"], c.h.path("src/a"));
  EXPECT_EQ(docs[0]["doc"]["query"]["limit"], "20");
  auto again = bus(Json::array({c.h.path("src/a"), c.h.path("src/b")}), 20);
  EXPECT_EQ(again.head["kept"], 2);
  EXPECT_EQ(again.head["read"], 0);
  // Kept answers must be the same as those read, not a shortened form.
  EXPECT_EQ(json::parse(again.body).value(), docs);
  // A new every-project message reads every root again.
  c.h.write(".ondrel/agents/registry.json",
            R"({"scratchpad":[{"id":"all","project_root":""},{"id":"new","project_root":null}]})");
  auto changed = bus(Json::array({c.h.path("src/a"), c.h.path("src/b")}), 20);
  // A message with no project may concern any root, so both kept answers are dropped, not just
  // one.
  EXPECT_EQ(changed.head["read"], 2);
  EXPECT_EQ(changed.head["kept"], 0);

  // A daemon that lists the route but answers without a document: the
  // command line reads every root, and the answer says so.
  c.scenario(Json{{"routes", Json::array({kBusRoute})},
                  {"route_bodies", {{"bus.list", {{"status", 500}, {"body", "oops"}}}}}});
  // The limit goes from 20 to 21, which makes this a request that has not been answered before.
  auto fell = bus(Json::array({c.h.path("src/a")}), 21);
  // Status 500 with a body that is not JSON must not reach the caller as an empty list. `via`
  // tells which way the answer came in the end.
  EXPECT_EQ(fell.head["via"], "cli") << fell.line;
  EXPECT_EQ(json::parse(fell.body).value()[0]["doc"]["project_root"], c.h.path("src/a")) << fell.body;
}

// A root whose tool prints no answer object: its error is the first line
// that is not blank, standard error first; only the first line that begins
// with "{" is tried as the answer.
TEST(HostfsDaemonOps, BusListsReadEachRootsOutputLikeOneRead) {
  TempHome h;
  h.write("src/a/.keep", "");
  // What the tool prints on its two outputs, and the item that must come of it, without its root.
  struct Case {
    std::string err, out;
    Json want;
  };
  // In the second row standard error is blank, so the search moves on to "first", whose carriage
  // return is stripped. In the fourth, "note {x}" has its brace inside the line and is passed
  // over. In the fifth, "{bad" is the one line tried as the answer. It can't be parsed, so it
  // becomes the error itself, and the good line after it is not looked at.
  const std::vector<Case> cases = {
      {"warning: old config\nerror: not linked\n", "", Json{{"err", "warning: old config"}}},
      {"\n", "  \nfirst\r\nsecond\n", Json{{"err", "first"}}},
      {"", "", Json{{"err", "Ondrel on the host gave no answer."}}},
      {"", "note {x}\n{\"kind\":\"bus.list\"}\nmore\n", Json{{"doc", {{"kind", "bus.list"}}}}},
      {"", "{bad\n{\"kind\":\"bus.list\"}\n", Json{{"err", "{bad"}}},
  };
  for (const Case& c : cases) {
    h.write("err.txt", c.err);
    h.write("out.txt", c.out);
    // The script ends with 1 in each case. The fourth row still gives a document, so a readable
    // answer counts for more than the exit code.
    h.write(".local/bin/ondrel", "#!/bin/sh\ncat ~/err.txt >&2\ncat ~/out.txt\nexit 1\n");
    fs::permissions(h.path(".local/bin/ondrel"), fs::perms::owner_all);
    // A new service per case, so that nothing kept from one row can answer the next.
    ServicePipe s(h.home());
    auto r = s.call(Json{{"op", "bus_lists"}, {"roots", Json::array({h.path("src/a")})}, {"limit", 5}});
    ASSERT_EQ(r.head["ok"], true) << r.line;
    auto items = json::parse(r.body).value();
    ASSERT_EQ(items.size(), 1u) << r.body;
    Json got = items[0];
    // The root lies in a temporary home whose path changes with each run, so it is taken out
    // before the comparison.
    got.erase("root");
    EXPECT_EQ(got, c.want) << c.err << c.out;
  }
}

TEST(HostfsDaemonOps, BusRouteIsTheOneListedExactly) {
  CompanionHost c;
  c.h.write("src/a/.keep", "");
  // The daemon starts without a scenario; the loop below gives it one per row.
  c.start_daemon();
  // Only the first row fits: the order of the parameters is free, but the method must be GET in
  // capitals and `params` a list. The text "project_roots" is there because a plain search in it
  // would find "project_root". A number and a missing member must lead to the command line as
  // well, without an error.
  const std::pair<const char*, const char*> routes[] = {
      {R"({"kind":"bus.list","method":"GET","path":"/v1/local/bus","params":["limit","project_root"]})", "socket"},
      {R"({"kind":"bus.list","method":"get","path":"/v1/local/bus","params":["project_root"]})", "cli"},
      {R"({"kind":"bus.list","method":"GET","path":"/v1/local/bus","params":"project_roots"})", "cli"},
      {R"({"kind":"bus.list","method":"GET","path":"/v1/local/bus","params":7})", "cli"},
      {R"({"kind":"bus.list","method":"GET","path":"/v1/local/bus"})", "cli"},
  };
  for (const auto& [route, via] : routes) {
    c.scenario(Json{{"routes", Json::array({Json::parse(route)})}});
    ServicePipe s(c.h.home());  // the route is remembered per service
    auto r = s.call(Json{{"op", "bus_lists"}, {"roots", Json::array({c.h.path("src/a")})}, {"limit", 5}});
    EXPECT_EQ(r.head["ok"], true) << route << ": " << r.line;
    // The daemon answers in every row, so a wrong match would show here as "socket".
    EXPECT_EQ(r.head["via"], via) << route << ": " << r.line;
  }
}

// A language server that answers every message with {"echo": <message>}
// and ends when it is sent {"exit": true}; sent {"orphan": true} it ends
// while a child of its own keeps its output open and lets go of its input.
// A SIGTERM leaves a mark named after its pid in its folder before it ends.
const char* kLanguageServer = R"(#!/usr/bin/env python3
import json, os, signal, sys, time
def terminated(*_):
    open("terminated-%d" % os.getpid(), "w").close()
    sys.exit(0)
signal.signal(signal.SIGTERM, terminated)
inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    length = None
    while True:
        line = inp.readline()
        if not line:
            sys.exit(0)
        if line.strip() == b"":
            break
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    msg = json.loads(inp.read(length))
    if msg.get("exit"):
        sys.exit(0)
    if msg.get("orphan"):
        if os.fork() == 0:
            os.close(0)
            time.sleep(60)
            os._exit(0)
        sys.exit(0)
    body = json.dumps({"echo": msg}).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()
)";

// A companion host that also has the small server below installed under the name the service looks
// for, and a project folder to start it in.
class LspHost : public CompanionHost {
 public:
  LspHost() {
    h.write(".local/bin/typescript-language-server", kLanguageServer);
    fs::permissions(h.path(".local/bin/typescript-language-server"), fs::perms::owner_all);
    h.write("src/p/.keep", "");
  }
  Json start() const { return Json{{"op", "lsp_start"}, {"root", h.path("src/p")}, {"server", "typescript"}}; }
  // The mark is looked for in the project folder because the server writes it to its working
  // folder, which is the root it was started with.
  bool terminated(int pid) const { return fs::exists(h.path("src/p/terminated-" + std::to_string(pid))); }
};

// Signal 0 delivers nothing and only checks that the process exists. One that has ended but was
// not yet waited for still counts, so false also means that its parent collected it.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Until the server answers a message, so its SIGTERM handler is in place.
bool answers(ServicePipe& s, const std::string& sid) {
  // The script sets its handler before it reads its first message, so an echo proves that the
  // handler is there. The echo is taken out of the queue here and does not turn up in later reads.
  s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, R"({"id":0})");
  for (int i = 0; i < 50; ++i)
    if (!json::parse(s.call(Json{{"op", "lsp_recv"}, {"sid", sid}, {"wait", 10}}).body).value().empty()) return true;
  return false;
}

TEST(HostfsLsp, MessagesInAndOut) {
  LspHost l;
  ServicePipe s(l.h.home());
  auto started = s.call(l.start());
  ASSERT_EQ(started.head["ok"], true) << started.line;
  std::string sid = started.head["sid"];
  EXPECT_EQ(s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, R"({"id":1})").head["ok"], true);
  EXPECT_EQ(s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, R"({"id":2})").head["ok"], true);
  Json got = Json::array();
  // Two answers may come in one batch or in two, so batches are collected until both are there.
  // The 50 rounds only keep a broken service from hanging the test.
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    auto r = s.call(Json{{"op", "lsp_recv"}, {"sid", sid}, {"wait", 10}});
    Json batch = json::parse(r.body).value();
    for (auto& m : batch) got.push_back(m);
    EXPECT_EQ(r.head["exited"], false);
  }
  // Comparing the whole list checks the order as well as the content.
  EXPECT_EQ(got, Json::parse(R"([{"echo":{"id":1}},{"echo":{"id":2}}])"));

  // The server ends: what it wrote first still comes, then `exited`.
  s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, R"({"id":3})");
  // The exit request follows a message whose echo nobody has fetched yet, so output and end are
  // both waiting when the reading starts.
  s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, R"({"exit":true})");
  bool exited = false;
  Json last = Json::array();
  for (int i = 0; i < 50 && !exited; ++i) {
    auto r = s.call(Json{{"op", "lsp_recv"}, {"sid", sid}, {"wait", 5}});
    Json batch = json::parse(r.body).value();
    // The batch is stored before `exited` is looked at, since one reply may carry the last
    // messages and the end together.
    for (auto& m : batch) last.push_back(m);
    exited = r.head["exited"] == true;
  }
  EXPECT_TRUE(exited);
  // The request to exit gets no echo, so just the answer to message 3 may be here.
  EXPECT_EQ(last, Json::parse(R"([{"echo":{"id":3}}])"));
  // The service still knows this id after the end, so the error differs from the one for an id
  // that never existed.
  EXPECT_EQ(err_of(s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, "{}")), "the language server ended");
  EXPECT_EQ(err_of(s.call(Json{{"op", "lsp_recv"}, {"sid", "99"}})), "no such language server");
  // Stopping an unknown server succeeds, so a caller can stop twice without having to check first.
  EXPECT_EQ(s.call(Json{{"op", "lsp_stop"}, {"sid", "99"}}).head["ok"], true);
}

// The server has exited but its output is still open, so the service has
// not seen the end yet: a send meets a closed pipe.
TEST(HostfsLsp, SendToAServerThatJustExitedSaysItEnded) {
  LspHost l;
  ServicePipe s(l.h.home());
  auto started = s.call(l.start());
  ASSERT_EQ(started.head["ok"], true) << started.line;
  std::string sid = started.head["sid"];
  int pid = started.head["pid"].get<int>();
  ASSERT_TRUE(answers(s, sid));
  // The server exits at once, but its child keeps the output open for 60 s and has closed the
  // input. The service therefore sees no end of output, while nobody is left to read what it
  // sends.
  s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, R"({"orphan":true})");
  std::string err = "<ok>";
  // The first sends may still succeed while the server is on its way out, so sending is repeated
  // until one fails.
  ASSERT_TRUE(ondrel::testing::eventually(
      [&] {
        err = err_of(s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, "{}"));
        return err != "<ok>";
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(err, "the language server ended");
  // A second send must give the same answer: the broken pipe may not have harmed the service or
  // changed the error.
  EXPECT_EQ(err_of(s.call(Json{{"op", "lsp_send"}, {"sid", sid}}, "{}")), "the language server ended");
  // The end is told from the output, which the child still holds open, so reading does not report
  // it yet.
  EXPECT_EQ(s.call(Json{{"op", "lsp_recv"}, {"sid", sid}, {"wait", 0}}).head["exited"], false);
  EXPECT_EQ(s.call(Json{{"op", "lsp_stop"}, {"sid", sid}}).head["ok"], true);
  // Stopping also has to collect the process that ended; otherwise its pid would still count as
  // alive.
  EXPECT_FALSE(alive(pid));
}

TEST(HostfsLsp, AdmissionAndLimits) {
  LspHost l;
  ServicePipe s(l.h.home());
  // The name is checked against the servers the service offers, so an unlisted one is refused.
  EXPECT_EQ(err_of(s.call(Json{{"op", "lsp_start"}, {"root", l.h.path("src/p")}, {"server", "bash"}})),
            "language server not offered");
  // The companion tool has a say before a server starts, and its own message is passed on to the
  // caller.
  l.scenario(Json{{"client_exec", {{"kind", "error"}, {"error", {{"code", "forbidden"}, {"message", "not here"}}}}}});
  EXPECT_EQ(err_of(s.call(l.start())), "not here");
  // The tool finds no such program in the project.
  for (Json code : {Json(127), Json(0.0), Json("0")}) {
    l.scenario(Json{{"client_exec", {{"kind", "client.exec"}, {"exit_code", code}}}});
    EXPECT_EQ(err_of(s.call(l.start())), "missing") << code.dump();
  }
  // The scenario still holds the last bad exit code. That the folder is named as the reason shows
  // that it is checked before the tool's answer counts.
  EXPECT_EQ(err_of(s.call(Json{{"op", "lsp_start"}, {"root", l.h.path("src/none")}, {"server", "typescript"}})),
            "not a folder");
  // An empty scenario puts the tool back to its usual answer, so servers can start again.
  l.scenario(Json::object());

  std::vector<std::string> sids;
  std::vector<int> pids;
  // Eight servers are the most one service runs at a time, all for the same project here; the
  // ninth is refused below.
  for (int i = 0; i < 8; ++i) {
    auto r = s.call(l.start());
    ASSERT_EQ(r.head["ok"], true) << r.line;
    sids.push_back(r.head["sid"]);
    pids.push_back(r.head["pid"].get<int>());
  }
  EXPECT_EQ(err_of(s.call(l.start())), "too many language servers");
  // Without this wait the server might be stopped before its handler is set. SIGTERM would then
  // end it without leaving a mark.
  ASSERT_TRUE(answers(s, sids[0]));
  EXPECT_EQ(s.call(Json{{"op", "lsp_stop"}, {"sid", sids[0]}}).head["ok"], true);
  EXPECT_TRUE(l.terminated(pids[0])) << "the server was not asked to end before it was killed";
  // The stop freed a place, so a new start succeeds where the ninth had failed.
  EXPECT_EQ(s.call(l.start()).head["ok"], true);
}

TEST(HostfsLsp, HangUpEndsEveryServer) {
  LspHost l;
  ServicePipe s(l.h.home());
  std::vector<int> pids;
  for (int i = 0; i < 2; ++i) {
    auto r = s.call(l.start());
    ASSERT_EQ(r.head["ok"], true) << r.line;
    // Both servers have to be ready for SIGTERM before the service is hung up, or the marks
    // checked at the end could be missing.
    ASSERT_TRUE(answers(s, r.head["sid"]));
    pids.push_back(r.head["pid"].get<int>());
  }
  // The reply to "hello" holds the pid of the service itself, which is the process to signal.
  int service = s.call(Json{{"op", "hello"}}).head["pid"].get<int>();
  ::kill(service, SIGHUP);
  for (int pid : pids) {
    // The service ends its servers after the signal, without any reply to wait for, so their end
    // is polled for up to 30 s.
    EXPECT_TRUE(ondrel::testing::eventually([&] { return !alive(pid); }, std::chrono::seconds(30))) << pid;
    // The mark is looked for once the process is gone, because the handler writes it before it
    // exits. It shows that the server was asked to end and not simply killed.
    EXPECT_TRUE(l.terminated(pid)) << pid;
  }
}

}  // namespace
}  // namespace ondrel

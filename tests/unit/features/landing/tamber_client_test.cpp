/*
 * Runs the Landing client against a host process on loopback, and against files laid out in a
 * sandbox, then checks the JSON for the page, the error sentences and the requests that reached
 * the host. Host owns the sandbox and the process. Client and host meet in its state folder:
 * api/addr names the port, api/token holds the token and requests.log keeps what was sent. The
 * client finds that folder through environment variables, so the Host has to be set up before the
 * calls. The later tests call the answer, project and land readers directly, without a process.
 */
#include "features/landing/tamber_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdlib>

#include "../../support/sandbox.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "support/single_byte_locale.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::landing {
namespace {

namespace fs = std::filesystem;

// Forty lowercase hex digits, the length a land's head_sha needs: the t4 land below has 39 and
// cannot be read.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// This computer's Landing host: the stand-in serving the host's API from a
// state folder in the sandbox, with the scenario the test writes.
struct Host {
  testing::Sandbox box;
  fs::path state;
  // Set from a successful spawn until stop(), also when the host printed no port.
  std::optional<process::Child> child;
  // stop() leaves the last port in place; the tests use it afterwards to name the port that went
  // silent.
  int port = 0;
  // Both variables point into the sandbox, so the client looks for its files below this root and
  // not in the account's real data folder.
  Host() {
    box.set_env("XDG_DATA_HOME", box.root.string());
    box.set_env("HOME", box.root.string());
    box.write("com.ondrel.workspace/queue/etc/ondrel-host.toml", "");
    state = box.mkdir("com.ondrel.workspace/queue/state");
  }
  // The destructor body runs before the members are destroyed, so the process is gone before its
  // sandbox is.
  ~Host() { stop(); }
  // Replaces the whole scenario. It may also be called while the host runs: the "landed" case
  // below counts on the running host seeing the new text.
  void scenario(const Json& s) { box.write("scenario.json", s.dump()); }
  // Starts the host on `at` (0: a free port); false when it did not start.
  bool start(int at = 0) {
    // Just stdout is piped, because the host reports its port there. The host leads to curl-free
    // setup: passing port 0 lets it pick a free one.
    auto c = process::spawn(
        process::Command::argv("python3", {std::string(ONDREL_TEST_SOURCE_DIR) + "/standins/landing/ondrel_host.py",
                                           "run", "--state", state.string(), "--scenario",
                                           box.path("scenario.json").string(), "--port", std::to_string(at)}),
        process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null);
    EXPECT_TRUE(c.has_value());
    if (!c) return false;
    child = std::move(*c);
    // The host's first line is its port number, and its arrival also tells that the host is up.
    // The read blocks until a newline or the end of the pipe, so a host that exits without
    // printing leaves the line empty.
    std::string line;
    char ch;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    // std::stoi throws on empty text, so an empty line becomes 0, which start() reports as false.
    port = line.empty() ? 0 : std::stoi(line);
    return port != 0;
  }
  void stop() {
    // Makes a second call harmless, which matters because tests stop the host themselves and the
    // destructor does so again.
    if (!child) return;
    // The whole process group is killed and then waited for, so the port is no longer served when
    // stop() returns.
    child->kill_group(SIGKILL);
    child->wait();
    child.reset();
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::string log = testing::read_text(state / "api" / "requests.log");
    // Takes one JSON value per finished line; a last line without its newline is left out and so
    // does not reach the JSON parser half written.
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(Json::parse(log.substr(at, nl - at)));
    return out;
  }
};

// The id follows from the number, so two lands for number 5 are both "l5". Position is 2 in each
// state, which lets a test see where the client leaves it out.
Json land(std::string state, uint64_t number, std::string task, std::string sha = kSha) {
  return {{"id", "l" + std::to_string(number)},
          {"state", state},
          {"project", "app"},
          {"number", number},
          {"head_sha", sha},
          {"task", task},
          {"position", 2}};
}

// Every asked task's land as the page receives it.
Json lands(const std::vector<TaskReq>& tasks) { return write_record(tamber_task_lands_body(tasks)); }

// The second name has 129 characters and the third holds a tab. Tests with this list still expect
// good answers for "app", so odd neighbours must not spoil the hello.
const Json kProjects = Json::array({{{"name", "app"}, {"forge", "gitlab"}, {"target_branch", "main"}},
                                    {{"name", std::string(129, 'x')}},
                                    {{"name", "a\tb"}}});

TEST(TamberClient, NotSetUpAndAddressRules) {
  {
    testing::Sandbox box;
    box.set_env("XDG_DATA_HOME", box.root.string());
    // The same missing setup has two shapes: the page's body says present false, while a land
    // request fails with a sentence.
    EXPECT_EQ(lands({}), Json({{"present", false}}));
    EXPECT_EQ(tamber_land_body({"t", 1, {}, {}}, kSha).error(), "Landing is not set up on this computer.");
  }
  Host host;
  // Without an address file the token is sent nowhere: not set up.
  host.box.write("com.ondrel.workspace/queue/state/api/token", std::string(64, 'A') + "\n");
  fs::permissions(host.state / "api" / "token", fs::perms(0600));
  EXPECT_EQ(lands({}), Json({{"present", false}}));

  fs::path addr = host.state / "api" / "addr";
  const std::string sentence = "Landing on this computer names an address Ondrel Code does not use.";
  // In turn: no newline at the end, a leading zero, port 0, a port above 65535, and a host name in
  // place of 127.0.0.1.
  for (std::string bad : {"127.0.0.1:80", "127.0.0.1:080\n", "127.0.0.1:0\n", "127.0.0.1:70000\n", "localhost:80\n"}) {
    testing::write_text(addr, bad);
    // The mode is set to 0600 after each write so that the text alone can be the reason for the
    // refusal.
    fs::permissions(addr, fs::perms(0600));
    EXPECT_EQ(read_landing_address(addr).error(), sentence) << bad;
  }
  testing::write_text(addr, "127.0.0.1:8080\n");
  EXPECT_EQ(read_landing_address(addr).value(), "http://127.0.0.1:8080");
  // The text that just passed is refused once others may read the file.
  fs::permissions(addr, fs::perms(0644));
  EXPECT_EQ(read_landing_address(addr).error(), sentence);
  // The mode goes back to 0600 before the move, so the refusal that follows is due to the symbolic
  // link.
  fs::permissions(addr, fs::perms(0600));
  fs::rename(addr, host.state / "real");
  fs::create_symlink(host.state / "real", addr);
  EXPECT_EQ(read_landing_address(addr).error(), sentence);
  EXPECT_EQ(lands({})["error"], sentence);
}

// A socket of another account listening on the default port: a child
// that drops to "nobody", listens, and tells through `report` whether a
// connection came within `wait_ms`.
struct StrangerListener {
  // Stays above zero while there is a child to collect; connected() sets it to -1 so that the
  // destructor does not wait or close a second time.
  pid_t pid = -1;
  int report = -1;
  bool ready = false;
  // The child sends "r" once it listens, then "c" if a connection came or "n" if the time ran out.
  // When the pipe cannot be made, `ready` stays false.
  explicit StrangerListener(int wait_ms) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    // The child gives up its group ids before its user id, since without root it could no longer
    // change them. It leaves through _exit, so it does not run the test program's destructors or
    // exit handlers.
    if (pid == 0) {
      ::close(p[0]);
      // Made after the drop: a socket belongs to the account that made it.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kDefaultHostPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
      (void)!::write(p[1], "r", 1);
      // A listening socket becomes readable when a connection is pending, so poll is enough to
      // notice one without accepting it.
      pollfd pf{fd, POLLIN, 0};
      (void)!::write(p[1], ::poll(&pf, 1, wait_ms) > 0 ? "c" : "n", 1);
      ::_exit(0);
    }
    ::close(p[1]);
    report = p[0];
    char c = 0;
    // The parent has closed its own write end, so a child that exits early ends the pipe and the
    // read returns 0 instead of blocking.
    ready = ::read(report, &c, 1) == 1 && c == 'r';
  }
  // True when a connection came.
  bool connected() {
    // Blocks until the child's verdict, at most about `wait_ms` after it began to listen, then
    // collects it. Call it once, and after `ready` was seen true.
    char c = 0;
    bool got = ::read(report, &c, 1) == 1 && c == 'c';
    ::waitpid(pid, nullptr, 0);
    ::close(report);
    pid = -1;
    return got;
  }
  // Covers a test that ends before connected() was called.
  ~StrangerListener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(report);
    }
  }
};

TEST(TamberClient, TheDefaultPortIsTriedOnlyWhenEveryListenerThereIsThisAccounts) {
  Host host;
  // Has to be written before start, which hands the host this file.
  host.scenario({{"projects", kProjects}, {"lands", Json::array({land("waiting", 5, "code:t1")})}});
  if (!host.start(kDefaultHostPort)) GTEST_SKIP() << "port " << kDefaultHostPort << " is taken on this computer";
  // The host listens on its default port and its address file is gone.
  fs::remove(host.state / "api" / "addr");
  // With the address file gone, this answer can come just from trying kDefaultHostPort; the token
  // file is still there.
  Json answer = lands({{"t1", 5, {}, {}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["tasks"]["t1"]["landing"]["state"], "waiting");
  ASSERT_FALSE(host.requests().empty());
  // The first request on a guessed port is the hello, ahead of any question about lands.
  EXPECT_EQ(host.requests()[0]["path"], "/api/v1/hello");
  host.stop();

  // Nothing listens: not set up, not the port sentence.
  EXPECT_EQ(lands({{"t1", 5, {}, {}}}), Json({{"present", false}}));
  // Dropping to another account works for root alone, so the part above still runs for everyone
  // else.
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root";
  // Another account's program on the port gets no connection and no token.
  StrangerListener stranger(1500);
  ASSERT_TRUE(stranger.ready);
  // Both calls have to finish within the 1500 ms given to the listener, because a connection after
  // that would not be seen.
  EXPECT_EQ(lands({{"t1", 5, {}, {}}}), Json({{"present", false}}));
  EXPECT_EQ(tamber_land_body({"t1", 5, {}, {}}, kSha).error(), "Landing is not set up on this computer.");
  EXPECT_FALSE(stranger.connected());
}

// A curl whose end nobody can learn (the system collects it by itself when
// SIGCHLD is ignored) gives no answer, whatever it printed.
TEST(TamberClient, ACurlThatCannotBeWaitedForIsNoAnswer) {
  Host host;
  host.box.write("com.ondrel.workspace/queue/state/api/token", std::string(64, 'a'));
  // Nothing has to listen on this port: the curl below prints its answer without connecting.
  host.box.write("com.ondrel.workspace/queue/state/api/addr", "127.0.0.1:9\n");
  for (const char* f : {"token", "addr"}) fs::permissions(host.state / "api" / f, fs::perms(0600));
  // The script reads its input to the end before it answers, so a writer does not meet a closed
  // pipe. The body comes first and the status on the last line, here 200.
  host.box.write("bin/curl", "#!/bin/sh\ncat > /dev/null\nprintf '{\"lands\":[]}\\n200'\n");
  fs::permissions(host.box.path("bin/curl"), fs::perms(0755));
  // The sandbox folder goes in front of PATH, so this curl is found before the system's.
  host.box.set_env("PATH", host.box.path("bin").string() + ":" + text::env_text("PATH").value_or(""));
  auto files = landing_api_files().value();
  // With normal child handling the same script gives 200, so the failure further down comes from
  // the lost exit status and not from the output.
  EXPECT_EQ(landing_request(files, "/api/v1/lands", std::nullopt).value().status, 200);

  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  // The setting holds for the whole process. It is put back right after the one call and before
  // the next ASSERT, which could leave the test early and let later waits for children fail.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto answer = landing_request(files, "/api/v1/lands", std::nullopt);
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().sentence, "Could not reach Landing on this computer.");
}

TEST(TamberClient, AHelloOfAnotherShapeIsAnotherVersion) {
  const std::string other = "Landing on this computer speaks another version: update Ondrel Code or the host.";
  // An array, a plain string and an object with another `api` value: the first two must end in the
  // sentence too, not in a failed lookup.
  for (const Json& hello :
       {Json::array(), Json("ok"), Json{{"api", "ondrel-host-api-2"}, {"tenants", Json::array()}}}) {
    SCOPED_TRACE(hello.dump());
    // Each shape gets its own host and state folder.
    Host host;
    host.scenario({{"hello", hello}});
    ASSERT_TRUE(host.start());
    EXPECT_EQ(tamber_land_body({"t1", 5, {}, {}}, kSha).error(), other);
  }
}

TEST(TamberClient, TaskLandsAndLandRequests) {
  Host host;
  host.scenario({{"projects", kProjects},
                 {"lands",
                  {land("waiting", 5, "code:t1", std::string(40, 'A')),
                   land("checking", 5, "code:t1"),
                   land("superseded", 6, "code:t2"),
                   land("refused", 7, "code:t3"),
                   {{"state", "waiting"},
                    {"head_sha", std::string(39, 'a')},
                    {"id", "x"},
                    {"project", "app"},
                    {"number", 8},
                    {"task", "code:t4"}}}}});
  host.start();
  // t1 has two lands and the second is answered; t2's is superseded and t9 has none, so neither is
  // found. "bad id" has a space and gives no task key. The unreadable land of t4 is an error for
  // t4 alone.
  std::vector<TaskReq> tasks{{"t1", 5, {}, {}}, {"t2", 6, {}, {}},     {"t3", 7, {}, {}},
                             {"t4", 8, {}, {}}, {"bad id", 9, {}, {}}, {"t9", 9, {}, {}}};
  Json answer = lands(tasks);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& t = answer["tasks"];
  // The forge and the target branch are not in the land; they come from the project "app" in the
  // hello.
  EXPECT_EQ(t["t1"]["landing"], Json({{"project", "app"},
                                      {"forge", "gitlab"},
                                      {"target_branch", "main"},
                                      {"number", 5},
                                      {"state", "checking"},
                                      {"reason", nullptr},
                                      {"since", nullptr},
                                      {"position", 2}}));
  EXPECT_EQ(t["t1"]["land"]["in_flight"], true);
  EXPECT_EQ(t["t2"], Json({{"present", true}, {"ok", true}, {"found", false}}));
  // The land carries position 2, but a refused one is answered with null. Dumped text is compared
  // so that the order of the keys counts too.
  EXPECT_EQ(json::dump(t["t3"]), R"({"present":true,"ok":true,"found":true,"landing":{"project":"app",)"
                                 R"("forge":"gitlab","target_branch":"main","number":7,"state":"refused",)"
                                 R"("reason":null,"since":null,"position":null},"land":{"head_sha":")" +
                                     text::ascii_lower(kSha) +
                                     R"(","held":null,"final":true,"in_flight":false,)"
                                     R"("web_url":null}})");
  EXPECT_EQ(t["t4"]["error"], "Landing on this computer gave an answer Ondrel Code cannot read.");
  EXPECT_EQ(t["bad id"], Json({{"present", false}}));
  EXPECT_EQ(t["t9"]["found"], false);
  // The hello is asked once within its five minutes.
  lands(tasks);
  size_t hellos = 0;
  for (const auto& r : host.requests()) {
    EXPECT_TRUE(r["auth"].get<bool>());
    hellos += r["path"] == "/api/v1/hello";
  }
  // Two calls to lands() came before this count.
  EXPECT_EQ(hellos, 1u);
  // A later task of the same id takes the earlier one's place.
  Json again = lands({{"t3", 7, {}, {}}, {"t1", 5, {}, {}}, {"t3", 6, {}, {}}});
  EXPECT_EQ(json::dump(again["tasks"]),
            R"({"t3":{"present":true,"ok":true,"found":false},"t1":)" + json::dump(t["t1"]) + "}");

  // A land request for a request of the project the url names.
  const std::string url = "https://gitlab.test/group/app/-/merge_requests/12";
  // The spaces around the version are trimmed, as the logged body below shows.
  auto made = tamber_land_body({"t5", 12, {}, url}, "  " + text::ascii_lower(kSha) + " ");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(write_record(*made)["landing"]["state"], "waiting");
  EXPECT_EQ(write_record(*made)["landing"]["position"], nullptr);
  EXPECT_EQ(write_record(*made)["land"]["in_flight"], true);
  // back() is the land request as long as no other request is sent between it and this check.
  EXPECT_EQ(host.requests().back()["body"],
            R"({"project":"app","number":12,"head_sha":")" + kSha + R"(","task":"code:t5"})");
  // Request 12 now belongs to t5 from the call above, so this case depends on that one having run.
  EXPECT_EQ(tamber_land_body({"t6", 12, {}, url}, kSha).error(),
            "Another task already asked to land this request: Landing follows it there.");
  EXPECT_EQ(tamber_land_body({"t3", 7, {}, "https://gitlab.test/group/app/-/merge_requests/7"}, kSha).error(),
            "Landing refused this change: push a new version to land it again.");
  EXPECT_EQ(tamber_land_body({"t5", 13, {}, "https://elsewhere.test/x/y/pull/13"}, kSha).error(),
            "Landing cannot tell which project this change is in: its request names no project of this computer.");
  EXPECT_EQ(tamber_land_body({"t7", 14, {}, "https://gitlab.test/group/app/-/merge_requests/14"}, "abc").error(),
            "This change has no pushed version to land yet.");

  // The scenario is read back and extended, because scenario() replaces it and the earlier lands
  // should stay.
  Json s = Json::parse(host.box.read("scenario.json"));
  s["lands"].push_back(land("landed", 20, "code:t8"));
  host.scenario(s);
  EXPECT_EQ(tamber_land_body({"t8", 20, {}, "https://gitlab.test/group/app/-/merge_requests/20"}, kSha).error(),
            "This change already landed.");

  // The host comes back on another port: the request goes there once.
  int old_port = host.port;
  host.stop();
  host.start();
  // On the same port the first attempt would succeed and the retry would not be exercised.
  ASSERT_NE(host.port, old_port);
  auto files = landing_api_files().value();
  testing::write_text(files.addr, "127.0.0.1:" + std::to_string(old_port) + "\n");
  fs::permissions(files.addr, fs::perms(0600));
  // The host restarts while the first attempt is out: a curl that, on its
  // first run, finds the address file rewritten with the new port.
  std::string real = process::resolve_program("curl", {"PATH=" + text::env_text("PATH").value_or("")});
  // The first run leaves the file "moved" and writes the new port to the address file, then passes
  // on a request still made out for the old port. That attempt fails, and the retry finds the new
  // address. The real curl is resolved before PATH changes, or the script would start itself. The
  // umask keeps a newly made address file private.
  host.box.write("bin/curl", "#!/bin/sh\nif [ ! -e '" + host.box.path("moved").string() + "' ]; then touch '" +
                                 host.box.path("moved").string() +
                                 "'; (umask 077; printf '127.0.0.1:" + std::to_string(host.port) + "\\n' > '" +
                                 files.addr.string() + "'); fi\nexec '" + real + "' \"$@\"\n");
  fs::permissions(host.box.path("bin/curl"), fs::perms(0755));
  host.box.set_env("PATH", host.box.path("bin").string() + ":" + text::env_text("PATH").value_or(""));
  auto retried = landing_request(files, "/api/v1/lands", std::nullopt);
  ASSERT_TRUE(retried.has_value()) << retried.error().sentence.value_or("not set up");
  EXPECT_EQ(retried->status, 200);

  // Nothing answers on the port the file names.
  host.stop();
  auto silent = landing_request(files, "/api/v1/lands", std::nullopt);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().sentence, "Landing on this computer does not answer on port " + std::to_string(host.port) +
                                         ". Start it with: ondrel-host run --port " + std::to_string(host.port));
  host.stop();
}

TEST(TamberClient, AnswerSentencesAndRequestPages) {
  // Status and body decide together: 404 with a known error code has its own sentence and 404 with
  // unreadable text the general one, while 503 differs between "busy" and no code. 413 needs no
  // body.
  const std::tuple<uint16_t, std::string, std::string> cases[] = {
      {400, R"({"error":"tenant_required"})",
       "Landing on this computer serves several teams: Ondrel Code lands only on a personal host."},
      {413, "", "Landing did not accept the request from Ondrel Code."},
      {404, R"({"error":"unknown_land"})", "Landing no longer knows this land."},
      {404, "not json", "Landing on this computer could not take the request."},
      {503, R"({"error":"busy"})", "Landing on this computer is busy: try again in a moment."},
      {503, "{}", "Landing on this computer has not started its queue yet."},
      {418, "{}", "Landing on this computer could not take the request."},
  };
  for (const auto& [status, body, sentence] : cases)
    EXPECT_EQ(check_landing_answer(status, body).error(), sentence) << status;
  EXPECT_EQ(check_landing_answer(202, "").value(), "");

  // "repo" is listed twice and must still resolve to "repo".
  std::vector<HostProject> hello{{"app", "GitLab", {}}, {"repo", "github", {}}, {"repo", "github", {}}};
  // The land list is empty, so a land cannot settle the project and the url has to.
  LandList none;
  auto project_of = [&](uint64_t n, std::string url) {
    return resolve_land_project(hello, none, {}, {"t", n, {}, url});
  };
  // The project is the last path piece before the request part, and the url's number must equal
  // the task's: 18 against 17 gives none. A query is ignored, a further path piece is not.
  // 18446744073709551621 is 2^64 + 5, which would wrap to 5 in 64 bits and has to be refused.
  const std::tuple<uint64_t, std::string, std::optional<std::string>> pages[] = {
      {17, "https://h/group/sub/app/-/merge_requests/17", "app"},
      {18, "https://h/group/sub/app/-/merge_requests/17", std::nullopt},
      {5, "https://h/owner/repo/pull/5?tab=1", "repo"},
      {5, "https://h/owner/repo/pull/5/files", std::nullopt},
      // The number piece is read as a number, however many zeros lead it.
      {5, "https://h/owner/repo/pull/0000000000000000000005", "repo"},
      {5, "https://h/owner/repo/pull/18446744073709551621", std::nullopt},
      {5, "https://h/owner/repo/pull/+5", std::nullopt},
  };
  for (const auto& [number, url, project] : pages) EXPECT_EQ(project_of(number, url), project) << url;
  EXPECT_EQ(land_task_key(" a.b:c_d-1 "), "code:a.b:c_d-1");
  EXPECT_EQ(land_task_key("a/b"), std::nullopt);
  // The reason has 100 + 1 + 149 = 250 characters. The newline becomes a space and the cut keeps
  // 200, that is 100 + 1 + 99, with the ellipsis added on top.
  Json reason = {{"state", "waiting"}, {"head_sha", kSha},
                 {"id", "i"},          {"project", "p"},
                 {"number", 1},        {"reason", std::string(100, 'a') + "\n" + std::string(149, 'b')}};
  auto l = read_land(reason);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->reason, std::string(100, 'a') + " " + std::string(99, 'b') + "\u2026");
  // The other fields stay as they were when the land was read, so the number 0 alone makes it
  // unreadable.
  reason["number"] = 0;
  EXPECT_FALSE(read_land(reason));
}

// The toolkit sets LC_CTYPE from the environment; under a single-byte locale
// both bytes of "ê" are letters to std::isalnum, but never to the task key.
TEST(TamberClient, TaskKeysAreAsciiInASingleByteLocale) {
  testing::Sandbox box;
  testing::SingleByteLocale latin1(box);
  // In the plain C locale std::isalnum refuses these bytes as well, so the test could not tell the
  // two kinds of check apart there.
  if (!latin1.active()) GTEST_SKIP() << "no single-byte locale to run in";
  EXPECT_EQ(land_task_key("caf\u00ea"), std::nullopt);
}

}  // namespace
}  // namespace ondrel::landing

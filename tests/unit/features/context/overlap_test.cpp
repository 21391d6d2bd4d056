// The check before an agent's edit: which files a hook request names, their
// repository keys across worktrees, the hook's answers, and one request
// served end to end over the loopback server with a stand-in page.
#include "features/context/overlap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/process.hpp"
#include "features/attach/loopback_http.hpp"
#include "support/loopback_client.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using namespace ondrel::testing;
using context::overlap_file_key;
using context::overlap_hook_answer;
using context::overlap_question;

// Builds a hook request as JSON. A null cwd leaves the key out altogether; the default ends in a
// slash, so joining must not double it.
Json request(const std::string& tool, const Json& input, const Json& cwd = "/w/app/") {
  Json r = {{"session_id", "conv-1"}, {"tool_name", tool}, {"tool_input", input}};
  if (!cwd.is_null()) r["cwd"] = cwd;
  return r;
}

TEST(OverlapQuestion, PathsAndTools) {
  struct Case {
    Json req;
    std::vector<std::string> paths;  // empty: no question
  };
  // A leading "./" is dropped but ".." stays, and a missing cwd makes the path start at the root.
  // An MCP tool counts by the last part of its name, an empty path gives way to notebook_path, and
  // MultiEdit adds the paths in ops, with the repeated "a" listed once.
  const Case cases[] = {
      {request("Edit", {{"file_path", "./src/a.rs"}}), {"/w/app/src/a.rs"}},
      {request("Edit", {{"file_path", "src/a.rs"}}, Json()), {"/src/a.rs"}},
      {request("Write", {{"file_path", "/abs/b.txt"}}), {"/abs/b.txt"}},
      {request("mcp__other__Write", {{"path", "x"}}), {"/w/app/x"}},
      {request("mcp__ondrel__ctx_patch", {{
                                              "path",
                                              "",
                                          },
                                          {"notebook_path", "n.ipynb"}}),
       {"/w/app/n.ipynb"}},
      {request("MultiEdit", {{"file_path", "a"}, {"ops", {{{"path", "a"}}, {{"x", 1}}, {{"file_path", "../b"}}}}}),
       {"/w/app/a", "/w/app/../b"}},
      {request("Bash", {{"command", "rm -rf /"}, {"file_path", "a"}}), {}},
      {request("Read", {{"file_path", "a"}}), {}},
      {request("Edit", {{"old_string", "x"}}), {}},
      {Json{{"tool_name", "Edit"}}, {}},
      {Json{{"tool_name", 7}, {"tool_input", {{"file_path", "a"}}}}, {}},
  };
  for (const auto& c : cases) {
    auto q = overlap_question("ws-1", json::dump(c.req), false);
    if (c.paths.empty()) {
      EXPECT_FALSE(q) << c.req;
      continue;
    }
    ASSERT_TRUE(q) << c.req;
    std::vector<std::string> got;
    for (const auto& f : (*q)["files"]) {
      got.push_back(f["path"]);
      EXPECT_EQ(f["file"], f["path"]);  // not resolved: the hosts' route
    }
    EXPECT_EQ(got, c.paths) << c.req;
  }
  // A body that cannot be parsed or an empty ws_session gives no question, even though the second
  // request names a file.
  EXPECT_FALSE(overlap_question("ws-1", "{not json", false));
  EXPECT_FALSE(overlap_question("", json::dump(request("Edit", {{"file_path", "a"}})), false));

  auto q = overlap_question("ws-9", json::dump(request("mcp__ondrel__ctx_edit", {{"file_path", "a"}})), false);
  ASSERT_TRUE(q);
  EXPECT_EQ(
      json::dump(*q),
      R"({"ws_session":"ws-9","agent_session_id":"conv-1","tool":"mcp__ondrel__ctx_edit","files":[{"file":"/w/app/a","path":"/w/app/a"}]})");
  // Without a session_id the question is still asked, with a null in its place, so the check does
  // not depend on the agent giving its id.
  Json no_id = request("Edit", {{"file_path", "a"}});
  no_id.erase("session_id");
  EXPECT_TRUE((*overlap_question("ws", json::dump(no_id), false))["agent_session_id"].is_null());
}

TEST(OverlapFileKey, SameInMainCheckoutAndLinkedWorktree) {
  Sandbox box;
  const auto main = box.mkdir("main");
  auto git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", main.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto out = process::run_with_timeout(process::Command::argv("git", all), std::chrono::seconds(60));
    ASSERT_TRUE(out && out->status.success()) << args[0];
  };
  git({"init", "-q"});
  box.write("main/src/a.rs", "fn main() {}\n");
  // The identity is passed with the command so that the commit does not depend on the git settings
  // of the machine. The commit has to exist before the worktree can be added from it.
  git({"-c", "user.name=t", "-c", "user.email=t@t", "add", "."});
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
  git({"worktree", "add", "-q", box.path("linked").string()});

  // The key is the shared git folder, "::" and the path inside the checkout, so the same file in
  // both checkouts gets one key. canonical is needed because the sandbox path may itself run
  // through a symlink.
  const std::string common = std::filesystem::canonical(main / ".git").string();
  EXPECT_EQ(overlap_file_key((main / "src/a.rs").string(), true), common + "::src/a.rs");
  EXPECT_EQ(overlap_file_key(box.path("linked/src/a.rs").string(), true), common + "::src/a.rs");
  // Outside any repository, and on the hosts' route, the path is the key.
  EXPECT_EQ(overlap_file_key(box.path("elsewhere/b").string(), true), box.path("elsewhere/b").string());
  EXPECT_EQ(overlap_file_key((main / "src/a.rs").string(), false), (main / "src/a.rs").string());

  // A ".git" that is no regular file, or names no git folder, gives no key.
  box.mkdir("odd/x");
  // Opening a FIFO for reading blocks until a writer appears, so the kind of file must be checked
  // first; otherwise the call would hang here.
  ASSERT_EQ(::mkfifo(box.path("odd/.git").c_str(), 0600), 0);
  EXPECT_EQ(overlap_file_key(box.path("odd/x/f").string(), true), box.path("odd/x/f").string());
  box.write("plain/.git", "not a gitdir line\n");
  EXPECT_EQ(overlap_file_key(box.path("plain/f").string(), true), box.path("plain/f").string());
  // A relative gitdir is taken from the folder that holds the .git file: rel/../main/.git is
  // main/.git. The carriage return must be trimmed too, or the folder would not be found.
  box.write("rel/.git", "gitdir: ../main/.git\r\n");
  EXPECT_EQ(overlap_file_key(box.path("rel/f").string(), true), common + "::f");
}

TEST(OverlapHookAnswer, Decisions) {
  auto reason = [](const std::optional<Json>& a) {
    return (*a)["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>();
  };
  // No answer means the hook has nothing to say about the edit. A bare string "deny" is not an
  // object with a decision, so it does not deny.
  EXPECT_FALSE(overlap_hook_answer(Json{{"decision", "none"}}));
  EXPECT_FALSE(overlap_hook_answer(Json("deny")));
  auto deny = overlap_hook_answer(Json{{"decision", "deny"}, {"reason", "Stop."}});
  EXPECT_EQ(
      json::dump(*deny),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Stop."}})");
  // An empty reason is kept as given; only a missing one is replaced by the default sentence.
  EXPECT_EQ(reason(overlap_hook_answer(Json{{"decision", "deny"}, {"reason", ""}})), "");
  EXPECT_EQ(reason(overlap_hook_answer(Json{{"decision", "deny"}})), "Another session is changing this file.");
  // nullopt stands for a page that gave no decision. The result is neither silence nor a refusal:
  // the user is asked.
  auto ask = overlap_hook_answer(std::nullopt);
  EXPECT_EQ((*ask)["hookSpecificOutput"]["permissionDecision"], "ask");
  EXPECT_EQ(reason(ask), context::kOverlapAskReason);
}

// One request through the loopback server: what the page is asked and what
// the hook gets back for each way the page answers.
TEST(OverlapCheck, AnswersTheHookFromThePage) {
  // Port 0 lets the system pick a free one, so tests running side by side do not collide.
  auto server = LoopbackServer::listen(0);
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  struct Case {
    std::string tool;
    std::expected<Json, Failure> page;
    int status;
    std::string decision;
    bool asked;
  };
  // The two failures differ: a timeout makes the hook ask, while any other failure, here "busy",
  // ends in 204 with no decision. For Bash the page would deny, but it is not asked at all.
  const Case cases[] = {
      {"Edit", Json{{"decision", "none"}}, 204, "", true},
      {"Edit", Json{{"decision", "deny"}, {"reason", "Paused."}}, 200, "deny", true},
      {"Edit", std::unexpected(Failure(ErrorCode::timed_out, "The app did not answer in time.")), 200, "ask", true},
      {"Edit", std::unexpected(std::string("busy")), 204, "", true},
      {"Bash", Json{{"decision", "deny"}}, 204, "", false},
  };
  for (const auto& c : cases) {
    // Each body has both a file_path and a command, so the Bash case shows that the tool name
    // decides, not a missing path.
    const std::string body = json::dump(request(c.tool, {{"file_path", "a.txt"}, {"command", "ls"}}));
    std::string answer;
    // The client waits for its response, so it needs a thread of its own while this one takes the
    // request and answers it.
    std::thread client(
        [&] { answer = http_raw(port, http_request("POST", "/overlap/x", body, "X-WS-Session: ws-7\r\n")); });
    auto exchange = (*server)->next();
    ASSERT_TRUE(exchange);
    std::optional<Json> asked;
    // The exchange is handed over for good, and the call must have answered it by the time it
    // returns, or the join below would wait. The callback plays the page and records the question.
    context::overlap_check_with(std::move(exchange), true, [&](Json q) {
      asked = q;
      return c.page;
    });
    // answer is written by the client thread, so it may be read only after the join.
    client.join();
    EXPECT_EQ(status_of(answer), c.status) << c.tool;
    EXPECT_EQ(asked.has_value(), c.asked);
    if (asked) {
      // The id comes from the X-WS-Session header, not from the body, whose own session_id is
      // conv-1.
      EXPECT_EQ((*asked)["ws_session"], "ws-7");
    }
    if (!c.decision.empty())
      EXPECT_EQ(Json::parse(body_of(answer))["hookSpecificOutput"]["permissionDecision"], c.decision);
    else EXPECT_EQ(body_of(answer), "");
  }
}

}  // namespace
}  // namespace ondrel

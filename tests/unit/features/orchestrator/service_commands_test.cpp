// The Orchestrator's vault state and hand-over commands through the
// dispatcher: where their work waits, and how work that fails there answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/process.hpp"
#include "features/account_scope/account_scope.hpp"
#include "features/cloud/status_view.hpp"
#include "features/hostfs/service.hpp"
#include "features/orchestrator/handover.hpp"
#include "features/review/state.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::CommandAnswer;
using ondrel::testing::Sandbox;

namespace {

// Dispatches one call; its answer comes later.
std::future<CommandAnswer> call_later(Dispatcher& d, const std::string& name, Json body) {
  static FakeApp app;
  auto answer = ondrel::testing::dispatch_later(d, app, name, std::move(body));
  EXPECT_TRUE(answer.has_value()) << name;
  return answer ? std::move(*answer) : std::future<CommandAnswer>{};
}

const std::string kRecord = R"({"v":"cloud.handover/1","id":"lz3k9a-1a2b3c4d"})";

}  // namespace

// While every worker of the command runtime has one of these calls waiting
// (on the cloud status, the project's knowledge, a host that does not
// answer), another command still answers: the waiting is on the blocking
// pool. Each call then answers as it would have.
TEST(QueenServiceCommands, TheirWorkWaitsOnTheBlockingPool) {
  Sandbox box;
  const auto queen = box.mkdir("queen");
  Sandbox review_dir;
  review::set_review_dir_for_tests(review_dir.root);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  set_knowledge_action(
      [opened](const std::string&, const std::string&, const Json&) -> std::expected<Json, std::string> {
        opened.wait();
        return Json{{"confirmed", true}, {"message", "kept"}};
      });
  HostFileService host_files([opened](const std::string&, const std::string&) {
    opened.wait();
    return process::Command::argv("/bin/sh", {"-c", "exec 0<&-; exit 255"});
  });
  cache_store_if_current(cloud_status_cache(), account_generation(), queen.string(),
                         Json{{"ok", true}, {"connected", true}});
  std::unique_lock status_read(cloud_status_cache().mu);

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "orchestrator"));
  d.manage(std::make_shared<AppState>(AppState::create(box.root, "h", "a", 1)));
  ondrel::testing::hand_host_files(d, host_files);
  d.async("ping", {}, []() -> std::expected<int, Failure> { return 1; });

  struct Row {
    const char* command;
    Json body;
    bool ok;
    std::string answer;  // the whole error, or a member of the value
  };
  const std::vector<Row> rows = {
      {"queen_vault_state", {{"force", false}}, true, R"("connected":true)"},
      {"handover_save", {{"cwd", ""}, {"record", kRecord}}, true, R"("key":"handover-lz3k9a-1a2b3c4d")"},
      {"handover_git",
       {{"cwd", "/src/p"}, {"host", "pipe-host"}},
       false,
       "The session's folder is not a git worktree."},
  };
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::pair<const Row*, std::future<CommandAnswer>>> waiting;
  for (const auto& row : rows)
    for (unsigned i = 0; i < workers; ++i) waiting.emplace_back(&row, call_later(d, row.command, row.body));
  auto ping = call_later(d, "ping", Json::object());
  EXPECT_EQ(ping.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  status_read.unlock();
  open.set_value();
  for (auto& [row, answer] : waiting) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << row->command;
    auto got = answer.get();
    EXPECT_EQ(got.ok, row->ok) << row->command << ": " << got.text;
    if (row->ok) EXPECT_NE(got.text.find(row->answer), std::string::npos) << row->command << ": " << got.text;
    else EXPECT_EQ(got.text, row->answer) << row->command;
  }

  // Work that fails on the pool answers with the runtime's own words.
  set_knowledge_action([](const std::string&, const std::string&, const Json&) -> std::expected<Json, std::string> {
    throw std::runtime_error("the knowledge store went away");
  });
  auto failed = ondrel::testing::call_command(d, "handover_save", {{"cwd", ""}, {"record", kRecord}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "the knowledge store went away");
  set_knowledge_action(nullptr);
  review::set_review_dir_for_tests(std::nullopt);
}

// The task commands on a host: the stand-in companion tool on the real sshd
// rig's login PATH, run there by the host file service.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/registration.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_view.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/cloud/vault_store.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

struct RigTasks {
  ondrel::HostFileService host_files;
  explicit RigTasks(SshRig* rig) : rig(rig) {
    box.set_env("XDG_DATA_HOME", box.mkdir("data").string());
    reset_account_scope_for_tests();
    drop_cloud_status_cache();
    reset_cloud_reads();
    dir = rig->home() + "/" + rig->scratch() + "/tasks/app";
    std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
    rig->host_bash("mkdir -p ~/.local/bin " + dir + " && cp '" + standin +
                   "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
    EXPECT_TRUE(register_feature(d, "tasks"));
    testing::hand_host_files(d, host_files, box.root);
  }
  ~RigTasks() {
    rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
    drop_cloud_status_cache();
    reset_cloud_reads();
  }
  void host_file(const std::string& name, const Json& j) {
    rig->host_bash("cat > ~/.ondrel/" + name + " <<'EOF_S'\n" + j.dump() + "\nEOF_S");
  }
  // Logged runs whose words begin with `head` (as the log writes them).
  size_t runs(const std::string& head) {
    return std::stoul(rig->host_bash("grep -c -F '\"argv\":[" + head + "' ~/.ondrel/standin.log || true"));
  }
  Json call(const std::string& name, Json body) {
    body["host"] = SshRig::kAlias;
    body["cwd"] = dir;
    auto r = testing::call_command(d, name, std::move(body));
    return r.ok ? r.value() : Json{{"rejected", r.text}};
  }
  SshRig* rig;
  testing::Sandbox box;
  Dispatcher d;
  std::string dir;
};

TEST(TasksOnHost, SharedReadsProposalsLocalListAndBring) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  RigTasks h(rig);
  h.host_file(
      "standin-tasks.json",
      Json{{h.dir, Json::array({Json{{"number", 4}, {"state", "open"}, {"title", "Fix login"}, {"origin", "person"}},
                                Json{{"number", 5}, {"state", "proposed"}, {"title", "Tidy"}}})}});
  h.host_file("standin-scenario.json",
              Json{{"tasks_vault", "team/app"},
                   {"cloud_account", {{"available", true}, {"connected", true}, {"url", "https://cloud.example"}}},
                   {"cloud_project", {{"root", h.dir + "/"}, {"vault", "team/app"}}}});

  // The shared list and one task, each read once in its window.
  Json list = h.call("cloud_tasks", {{"force", false}});
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["vault"], "team/app");
  EXPECT_EQ(list["tasks"].size(), 2u);
  EXPECT_EQ(list["host"], SshRig::kAlias);
  EXPECT_EQ(h.call("cloud_tasks", {{"force", true}}), list);
  EXPECT_EQ(h.runs(R"("cloud","tasks","list")"), 1u);
  Json one = h.call("cloud_task_show", {{"number", 4}});
  ASSERT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(one["task"]["title"], "Fix login");
  EXPECT_EQ(h.call("cloud_task_show", {{"number", 9}}),
            (Json{{"ok", false}, {"error", "No such task."}, {"code", "not_found"}}));
  Json missing =
      testing::call_command(h.d, "cloud_tasks", {{"host", SshRig::kAlias}, {"cwd", h.dir + "/gone"}}).value();
  EXPECT_EQ(missing, (Json{{"ok", false},
                           {"error", "folder not found on the host"},
                           {"tasks", Json::array()},
                           {"host", SshRig::kAlias}}));

  // A proposal travels as separate words: quotes and shell signs arrive as typed.
  Json proposed = h.call("cloud_task_propose", {{"title", "Don't drop sessions"},
                                                {"goal", nullptr},
                                                {"acceptance", "$(touch ~/pwned) `id` !!"}});
  EXPECT_EQ(proposed, Json("Created task #6 (proposed)"));
  Json after = h.call("cloud_tasks", {{"force", false}});
  ASSERT_EQ(after["tasks"].size(), 3u) << after.dump();
  EXPECT_EQ(after["tasks"][2]["title"], "Don't drop sessions");
  EXPECT_EQ(after["tasks"][2]["acceptance"], "$(touch ~/pwned) `id` !!");
  EXPECT_EQ(rig->host_bash("test -e ~/pwned && echo yes || echo no"), "no\n");

  // A linked project's local list asks for --local only.
  Json local = h.call("local_tasks", {{"linked", true}});
  ASSERT_EQ(local["ok"], true) << local.dump();
  EXPECT_EQ(local["in_linked"], true);
  EXPECT_EQ(h.runs(R"("tasks","list","--json","--local")"), 1u);

  // Bringing the open local tasks into the vault, and the vault's proof.
  Json brought = h.call("task_bring", {{"vault", "team/app"}});
  ASSERT_EQ(brought["ok"], true) << brought.dump();
  EXPECT_EQ(brought["brought"], Json({4}));
  EXPECT_EQ(load_vault_clouds("team/app"), std::optional<std::string>("https://cloud.example"));
  EXPECT_EQ(h.call("task_bring", {{"vault", "novault"}})["error"], "The project is not linked to a vault.");
  EXPECT_EQ(h.runs(R"("cloud","link")"), 1u);
}

// A host that is not reached: a shared list or task read there and a bring
// are failed answers with its sentence and no code; a task action or a
// priority change answers the code "failed" with the sentence.
TEST(TasksOnHost, AnUnreachedHostsAnswersCarryItsCode) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  RigTasks h(rig);
  const Json where{{"host", SshRig::kRefused}, {"cwd", h.dir}};
  for (const char* name : {"cloud_tasks", "cloud_task_show", "task_bring"}) {
    Json body = where;
    if (name == std::string_view("cloud_task_show")) body["number"] = 4;
    if (name == std::string_view("task_bring")) body["vault"] = "team/app";
    Json a = testing::call_command(h.d, name, body).value();
    EXPECT_EQ(a["ok"], false) << name << a.dump();
    EXPECT_FALSE(a.contains("code")) << name << a.dump();
    EXPECT_TRUE(a["error"].get<std::string>().starts_with("host unreachable: ")) << name << a.dump();
  }
  Json acted = testing::call_command(
                   h.d, "task_act",
                   {{"host", SshRig::kRefused}, {"cwd", h.dir}, {"verb", "decide"}, {"number", 4}, {"accept", true}})
                   .value();
  EXPECT_EQ(acted["code"], "failed") << acted.dump();
  EXPECT_TRUE(acted["error"].get<std::string>().starts_with("host unreachable: ")) << acted.dump();
  EXPECT_EQ(acted["ok"], false) << acted.dump();
  Json priority =
      testing::call_command(
          h.d, "task_priority",
          {{"host", SshRig::kRefused}, {"cwd", h.dir}, {"local", false}, {"number", 4}, {"priority", "high"}})
          .value();
  EXPECT_EQ(priority["code"], "failed") << priority.dump();
}

// A list on the host cut at the file service's cap is no list, even with a
// task line before the cut.
TEST(TasksOnHost, AListCutAtTheCapFails) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  RigTasks h(rig);
  rig->host_bash(
      "printf '%s\\n' '#!/bin/sh' \"echo '#1 open (cloud): A'\" 'head -c 17000000 /dev/zero | tr \"\\\\0\" x' "
      "> ~/.local/bin/ondrel && chmod +x ~/.local/bin/ondrel");
  EXPECT_EQ(h.call("cloud_tasks", {{"force", true}}), (Json{{"ok", false},
                                                            {"error", "ondrel wrote more than 16 MiB of tasks"},
                                                            {"tasks", Json::array()},
                                                            {"host", SshRig::kAlias}}));
}

}  // namespace
}  // namespace ondrel

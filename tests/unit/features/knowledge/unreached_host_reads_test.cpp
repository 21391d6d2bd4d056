// The knowledge and docs reads of a project on a host that is not reached:
// each answer (or refusal) says why, and a refusal carries the host's code
// beside its sentence, so the page tells an unreached host by the code.
#include <gtest/gtest.h>

#include <string>

#include "app/registration.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using testing::SshRig;

TEST(HostReads, AnUnreachedHostsAnswersCarryItsCode) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  testing::Sandbox box;
  box.set_env("XDG_DATA_HOME", box.mkdir("data").string());
  HostFileService host_files;
  reset_account_scope_for_tests();
  Dispatcher d;
  for (const char* feature : {"knowledge", "docs", "intel"}) ASSERT_TRUE(register_feature(d, feature)) << feature;
  testing::hand_host_files(d, host_files);
  const Json where{{"host", SshRig::kRefused}, {"cwd", "/srv/app"}};

  // Answers in their failed form: the sentence alone, under `reason`, and no code.
  struct Case {
    const char* name;
    Json extra;
  };
  for (const auto& c : {Case{"project_knowledge", Json::object()}, Case{"project_docs", Json::object()},
                        Case{"project_doc", {{"id", "notes"}}}, Case{"knowledge_related", {{"id", "decision/db"}}}}) {
    Json body = where;
    body.update(c.extra);
    auto answer = testing::call_command(d, c.name, body);
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text;
    Json a = answer.value();
    EXPECT_FALSE(a.contains("code")) << c.name << a.dump();
    EXPECT_FALSE(a.value("ok", false) || a.value("available", false)) << c.name << a.dump();
    EXPECT_FALSE(a.value("reason", "").empty()) << c.name << a.dump();
  }

  // A refusal: the bridge's code.
  Json body = where;
  body["path"] = "README.md";
  auto refused = testing::call_command(d, "doc_file", body);
  EXPECT_FALSE(refused.ok) << refused.text;
  EXPECT_EQ(refused.code, ErrorCode::not_connected) << refused.text;
  EXPECT_EQ(refused.text, "folder not found");
}

}  // namespace
}  // namespace ondrel

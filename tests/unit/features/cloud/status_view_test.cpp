#include "features/cloud/status_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/places.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_object.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/service.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

TEST(CompanionCloud, CommandLineReadsRefusalsAndTheAccountTie) {
  StandinWorld w;
  reset_account_scope_for_tests();
  drop_cloud_status_cache();
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  // A daemon without the route: the command line answers and its status is cached.
  w.scenario({{"routes", Json::array()}});
  // A project folder that is gone is read in the home folder.
  EXPECT_EQ(cloud_status_view((w.root / "gone").string(), false)["ok"], true);
  // These runs are also the base for the count taken after the next view.
  auto gone_runs = w.runs({"cloud", "status"});
  ASSERT_FALSE(gone_runs.empty());
  EXPECT_EQ(gone_runs.back()["cwd"], home_dir_or_root());
  EXPECT_TRUE(cloud_status_cache_get(home_dir_or_root()).has_value());

  auto s = cloud_status_view(project.string(), false);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["org_slug"], "acme");
  size_t runs = w.runs({"cloud", "status"}).size();
  EXPECT_EQ(runs, gone_runs.size() + 2);  // the JSON form and the human form
  // With false a cached status is good enough: the same answer comes back and the run count stands
  // still. The calls below pass true, which asks again, so each new scenario shows in the answer.
  EXPECT_EQ(cloud_status_view(project.string(), false), s);
  EXPECT_EQ(w.runs({"cloud", "status"}).size(), runs);

  w.scenario({{"routes", Json::array()}, {"no_cloud", true}});
  EXPECT_EQ(cloud_status_view(project.string(), true)["code"], "needs_update");
  // With no JSON on standard output, standard error supplies the error text: its three blank lines
  // are passed over and the line of 300 characters is cut to 240.
  w.scenario({{"routes", Json::array()},
              {"cloud_out", "no json here\n"},
              {"cloud_stderr", "\n \n\n" + std::string(300, 'e') + "\n"}});
  EXPECT_EQ(cloud_status_view(project.string(), true)["error"], std::string(240, 'e'));
  // A launcher whose program is gone says so on standard error only.
  w.scenario({{"routes", Json::array()},
              {"cloud_out", ""},
              {"cloud_stderr", "ondrel: command not found\n"},
              {"cloud_exit", 127}});
  EXPECT_EQ(cloud_status_view(project.string(), true)["code"], "not_installed");

  // A different account raises the generation and empties the cache.
  uint64_t gen = account_generation();
  const Json other = {{"connected", true}, {"org_slug", "other"}};
  w.scenario({{"routes", Json::array()}, {"cloud_json", other}});
  EXPECT_EQ(cloud_status_view(project.string(), true)["account"], *account_identity(other));
  EXPECT_GT(account_generation(), gen);
  // The cache may be empty or may already hold the new account's status; what must not be found is
  // a status of the account before it.
  EXPECT_FALSE(cloud_status_cache_get(project.string()).has_value() &&
               (*cloud_status_cache_get(project.string()))["account"] != *account_identity(other));

  // Daemon and program both go away here, so neither source is left to answer.
  w.stop_daemon();
  reset_service_state_for_tests();
  w.uninstall();
  forget_ondrel_location();
  EXPECT_EQ(cloud_status_view(project.string(), true)["code"], "not_installed");
  EXPECT_EQ(account_changed_answer(Json{{"connected", false}}),
            Json::parse(R"({"ok":false,"available":false,"code":"account_changed","connected":false})"));
}

TEST(CompanionCloud, AnAccountChangeRemovesOnlyTheEndedGenerationsStatuses) {
  reset_account_scope_for_tests();
  drop_cloud_status_cache();
  const Json status{{"ok", true}, {"connected", true}, {"account", "o=1"}};
  ASSERT_TRUE(cache_store_if_current(cloud_status_cache(), account_generation(), "/older", status));
  reset_account_scope_for_tests();  // moves the generation without a change
  // The second value returned is the generation to store under. Noting o=1 here also gives the
  // next note something to differ from.
  const uint64_t g = note_connected_account(status, account_generation()).second;
  ASSERT_TRUE(cache_store_if_current(cloud_status_cache(), g, "/a", status));
  ASSERT_TRUE(cache_store_if_current(cloud_status_cache(), g, "/b", status));
  // A status read under g - 1 arrives too late and is refused, so a slow read cannot bring back an
  // earlier account's answer.
  EXPECT_FALSE(cache_store_if_current(cloud_status_cache(), g - 1, "/stale", status));

  // o=2 replaces o=1, so the generation goes from g to g + 1 and the entries stored under g, /a
  // and /b, are dropped.
  EXPECT_EQ(note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", "o=2"}}, g).second, g + 1);
  // The entries are walked directly, so the cache's own mutex is held, and it stays held until the
  // test ends.
  std::lock_guard lk(cloud_status_cache().mu);
  std::vector<std::string> kept;
  for (const auto& [folder, entry] : cloud_status_cache().entries) kept.push_back(folder);
  // An entry of an earlier generation is never served and stays until it ages out.
  EXPECT_EQ(kept, std::vector<std::string>{"/older"});
}

TEST(CompanionCloud, DaemonAnswerGetsTheTeamStopFromTheCommandLine) {
  StandinWorld w;
  reset_account_scope_for_tests();
  drop_cloud_status_cache();
  fs::path project = w.root / "proj";
  fs::create_directories(project);
  w.scenario(Json::parse(R"({"answers":{"cloud.status":{"connected":true,"role":null,"workspace":{"name":"Rockets"},
      "project":{"root":"/work/app/","vault":"acme/app"}}},
      "cloud_json":{"ok":true,"connected":true,"team_stop":{"active":true,"reason":" drill "},"role":"owner",
                    "company":{"admin":true}}})"));
  // The socket's answer leads, and the command line fills what it leaves open: the null role
  // becomes "owner", and the team stop and the company flag are added. The reason loses its outer
  // spaces, and may_stop stays null because neither source states it.
  auto s = cloud_status_view(project.string(), true);
  EXPECT_EQ(s["via"], "socket");
  EXPECT_EQ(s["workspace"], "Rockets");
  EXPECT_EQ(s["project"], (Json{{"name", "app"}, {"shared", true}, {"vault", "acme/app"}}));
  EXPECT_EQ(s["team_stop_offered"], true);
  EXPECT_EQ(s["team_stop"]["reason"], "drill");
  EXPECT_TRUE(s["may_stop"].is_null());
  EXPECT_EQ(s["role"], "owner");
  EXPECT_EQ(s["company_admin"], true);
  EXPECT_EQ(w.runs({"cloud", "status", "--json"}).size(), 1u);
  // Without a project a route marked `project` is not used.
  w.scenario(Json::parse(
      R"({"routes":[{"kind":"cloud.status","method":"GET","path":"/c","params":["project_root"],"project":true}]})"));
  reset_service_state_for_tests();
  EXPECT_NE(cloud_status_view(std::nullopt, true).value("via", Json()), Json("socket"));
}

}  // namespace
}  // namespace ondrel

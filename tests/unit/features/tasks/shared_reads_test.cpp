// Reads of a project's shared tasks against the stand-in: the list with its
// vault, a single task, a refusal, and a failed read that falls back to the
// earlier list marked stale with why.
#include <gtest/gtest.h>

#include <filesystem>

#include "features/cloud/task_reads.hpp"
#include "features/tasks/shared_reads.hpp"
#include "features/tasks/task_list.hpp"
#include "support/companion_test_support.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

// The base is built first, so root and data can already be used in the constructor body. The
// project path is both the folder on disk and the key in the task file, and the scenarios must
// name the same path.
struct SharedWorld : StandinWorld {
  SharedWorld() {
    project = (root / "app").string();
    fs::create_directories(project);
    // Earlier reads are remembered outside this object, so they are cleared before and after each
    // test; otherwise a list from one test could answer for another.
    reset_cloud_reads();
    testing::write_text(data / "standin-tasks.json",
               json::dump(Json{{project, Json::array({Json{{"number", 4}, {"state", "open"}, {"title", "Fix login"}}})}}));
  }
  ~SharedWorld() { reset_cloud_reads(); }
  std::string project;
};

TEST(SharedTaskReads, ListShowAndRefusal) {
  SharedWorld w;
  w.scenario({{"cloud_projects", {{w.project, {{"shared", true}, {"vault", "team/app"}}}}}});
  Json list = shared_task_list(std::nullopt, w.project, false);
  ASSERT_EQ(list["ok"], Json(true)) << list.dump();
  EXPECT_EQ(list["vault"], Json("team/app"));
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0]["title"], Json("Fix login"));

  Json one = shared_task_show(std::nullopt, w.project, 4);
  ASSERT_EQ(one["ok"], Json(true)) << one.dump();
  EXPECT_EQ(one["task"]["number"], Json(4));
  // The task file holds just number 4, so 9 is a refusal with a code and not an empty task.
  Json none = shared_task_show(std::nullopt, w.project, 9);
  EXPECT_EQ(none["ok"], Json(false));
  EXPECT_EQ(none["code"], Json("not_found"));
}

TEST(SharedTaskReads, AFailedForcedReadAnswersTheEarlierListMarkedStale) {
  SharedWorld w;
  w.scenario({{"cloud_projects", {{w.project, {{"shared", true}, {"vault", "team/app"}}}}}});
  // This read has to succeed before the scenario changes, because its list is what the later
  // failure falls back to.
  ASSERT_EQ(shared_task_list(std::nullopt, w.project, false)["ok"], Json(true));
  Json limited{{"contract", "local-read/1"},
               {"kind", "error"},
               {"error", {{"code", "rate_limited"}, {"message", "Too many requests; retry in 30s"}}}};
  // The refusal is scripted twice, matching the two forced reads that follow: one with an earlier
  // list to fall back to and one without.
  w.scenario({{"cloud_projects", {{w.project, {{"shared", true}, {"vault", "team/app"}}}}},
              {"task_script", Json::array({{{"when", "cloud tasks list"}, {"json", limited}, {"exit", 1}},
                                           {{"when", "cloud tasks list"}, {"json", limited}, {"exit", 1}}})}});
  // The true asks for a fresh read. The answer is still ok with its one task, and the refusal's
  // code and message move under "stale".
  Json stale = shared_task_list(std::nullopt, w.project, true);
  ASSERT_EQ(stale["ok"], Json(true)) << stale.dump();
  EXPECT_EQ(stale["tasks"].size(), 1u);
  EXPECT_EQ(stale["stale"]["code"], Json("rate_limited"));
  EXPECT_EQ(stale["stale"]["reason"], Json("Too many requests; retry in 30s"));

  // Without an earlier list the failure stands.
  reset_cloud_reads();
  // With the remembered list gone, the same refusal makes ok false and its code stands at the top
  // level, not under "stale".
  Json failed = shared_task_list(std::nullopt, w.project, true);
  EXPECT_EQ(failed["ok"], Json(false));
  EXPECT_EQ(failed["code"], Json("rate_limited"));
}

}  // namespace
}  // namespace ondrel

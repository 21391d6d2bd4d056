#include "features/cloud/task_reads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "features/cloud/status_view.hpp"

namespace ondrel {
namespace {

auto keep_all = [](const Json&) { return true; };

TEST(CloudTaskReads, OneFetchForTwoReadersAndStaleMarks) {
  reset_cloud_reads();
  const std::string key = task_list_key(std::nullopt, "/p");
  std::atomic<int> fetches{0};
  std::latch started(1), release(1);
  auto slow = [&] {
    ++fetches;
    started.count_down();
    release.wait();
    return Json{{"n", fetches.load()}};
  };
  auto a = std::async(std::launch::async, [&] { return cached_cloud_read(key, slow, keep_all); });
  started.wait();
  auto b = std::async(std::launch::async, [&] { return cached_cloud_read(key, slow, keep_all); });
  release.count_down();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(fetches.load(), 1);

  // A change marks the list and every single task of the place stale; a
  // host's reads of the same path are another place.
  const std::string show = task_show_key(std::nullopt, "/p", 7);
  const std::string host_list = task_list_key(std::string("h"), "/p");
  auto count = [&] { return Json(++fetches); };
  cached_cloud_read(show, count, keep_all);
  cached_cloud_read(host_list, count, keep_all);
  int before = fetches.load();
  forget_project_tasks("/p");
  cached_cloud_read(key, count, keep_all);
  cached_cloud_read(show, count, keep_all);
  cached_cloud_read(host_list, count, keep_all);
  EXPECT_EQ(fetches.load(), before + 2);
}

TEST(CloudTaskReads, AFetchOverlappingAChangeIsNotStored) {
  reset_cloud_reads();
  const std::string show = task_show_key(std::nullopt, "/q", 7);
  cached_cloud_read(show, [] { return Json("old"); }, keep_all);
  forget_project_tasks("/q");
  Json got = cached_cloud_read(show, [&] {
    forget_project_tasks("/q");  // another change lands while this one reads
    return Json("during");
  }, keep_all);
  EXPECT_EQ(got, "during");
  EXPECT_EQ(cached_cloud_read(show, [] { return Json("after"); }, keep_all), "after");
  EXPECT_EQ(last_cloud_read(show), Json("after"));
  reset_cloud_reads();
  EXPECT_FALSE(last_cloud_read(show));
}

}  // namespace
}  // namespace ondrel

// The cloud read cache under load and the status object on large output:
// 32 threads asking for one key whose fetch answers a 2,000-task list (the
// fetch must run once per window, every caller served), and the status built
// from 1, 2 and 4 MiB of noisy output (time should grow linearly), and an
// older tool's human task list of 2,000 lines.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/bench_support.hpp"
#include "features/cloud/cloud_tasks.hpp"
#include "features/cloud/status_object.hpp"
#include "features/cloud/task_reads.hpp"

using namespace ondrel;

namespace {

Json big_list() {
  Json tasks = Json::array();
  for (int i = 1; i <= 2000; ++i)
    tasks.push_back(Json{{"number", i}, {"state", "open"}, {"title", "Task " + std::to_string(i)}});
  return Json{{"ok", true}, {"tasks", std::move(tasks)}};
}

std::string noisy_output(size_t bytes) {
  std::string human;
  while (human.size() < bytes) human += "step " + std::to_string(human.size()) + ": progress {not json}\n";
  return R"({"connected":true,"org":{"name":"Rockets","slug":"rockets"},"plan":"team"})"
         "\n@@ONDREL-CLOUD-HUMAN@@\n" +
         human + "Workspace: Rockets\nProject: app \xE2\x86\x92 rockets/app (shared)\n";
}

}  // namespace

int main() {
  const Json list = big_list();
  std::vector<double> rounds;
  size_t fetches_total = 0;
  for (int round = 0; round < 50; ++round) {
    reset_cloud_reads();
    std::atomic<int> fetches{0};
    rounds.push_back(bench::time_ms([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 32; ++t)
        threads.emplace_back([&] {
          auto got = cached_cloud_read("bench\x1f/work/app", std::chrono::seconds(60), [&] {
            fetches.fetch_add(1);
            return list;
          });
          if (!got || (*got)["tasks"].size() != 2000) std::fprintf(stderr, "short answer\n");
        });
      for (auto& th : threads) th.join();
    }));
    fetches_total += static_cast<size_t>(fetches.load());
  }
  bench::report("cloud_tasks cache, 32 threads on one key, 2,000 tasks", rounds);
  std::printf("fetches per window: %.2f (want 1)\n", static_cast<double>(fetches_total) / 50.0);

  for (size_t mib : {1, 2, 4}) {
    const std::string out = noisy_output(mib << 20);
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) ms.push_back(bench::time_ms([&] { (void)build_cloud_status(out); }));
    std::string what = "build_cloud_status, " + std::to_string(mib) + " MiB noisy output";
    bench::report(what.c_str(), ms);
  }
  // An older tool's human list: 2,000 task lines read (should stay well
  // under the tool's own run time).
  std::string human;
  for (int i = 1; i <= 2000; ++i)
    human += "#" + std::to_string(i) + " open running (cloud) mine role=lead: Task " + std::to_string(i) + "\n";
  std::vector<double> lines_ms;
  for (int i = 0; i < 20; ++i)
    lines_ms.push_back(bench::time_ms([&] {
      if (human_tasks_answer(true, human, "")["tasks"].size() != 2000) std::fprintf(stderr, "short list\n");
    }));
  bench::report("human task list, 2,000 lines", lines_ms);
  std::printf("peak RSS %ld KiB\n", bench::peak_rss_kib());
}

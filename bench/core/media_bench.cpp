// The media scheme at size: 100 tiles asked for at once (one thread per
// request, as the web view's scheme does), with the companion tool's
// questions counted (at most one per file version per 30 seconds), and the
// peak memory of serving 20 images of 40 MiB.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/bench_support.hpp"
#include "features/hostfs/service.hpp"
#include "features/media/cache.hpp"
#include "features/media/info.hpp"
#include "features/media/scheme.hpp"
#include "features/media/withhold.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

int main() {
  fs::path root = fs::temp_directory_path() / ("media-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "proj");
  // Keeps the service's data under the temporary root, which is removed at the end, and must be
  // set before the first media call.
  media::set_media_data_dir_for_tests(root / "data");
  HostFileService host_files;
  // Atomic, because the tile threads may ask at the same time.
  std::atomic<int> asked{0};
  // Stands in for the companion tool: it counts the question, takes 5 ms and lets every file be
  // shown, so no request is withheld by its verdict.
  const media::CtxReadAsker ask = [&](const auto&, const auto&, const Json&, const std::string&) {
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a local service's answer
    return media::WithholdVerdict::shown;
  };

  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) {
    std::string name = "tile" + std::to_string(i) + ".png";
    // The temporary stream is closed at the end of this statement, so the 200 KiB are on disk
    // before media_info looks at the file. Each tile is filled with its own byte value, 0 to 99.
    std::ofstream(root / "proj" / name, std::ios::binary) << std::string(200 * 1024, static_cast<char>(i));
    auto info = media::media_info(host_files, (root / "proj").string(), "", name, std::nullopt, std::nullopt, ask);
    urls.push_back("cloudmedia://localhost/" + info->at("token").get<std::string>() +
                   "?v=" + info->at("v").get<std::string>() + "&thumb=320");
  }
  // Taken between the two phases: subtracting it later leaves the questions asked while tiles were
  // served. With 100 before and 100 at the end, that would be 0.
  const int after_info = asked;
  // The rounds ask for the same URLs, so the later ones show what a repeated request costs.
  for (int round = 0; round < 3; ++round) {
    std::vector<double> ms(urls.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < urls.size(); ++i)
      threads.emplace_back([&, i] {
        // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
        ms[i] = bench::time_ms([&] { (void)media::serve_media_request(host_files, urls[i], std::nullopt, ask); });
      });
    for (auto& t : threads) t.join();
    bench::report(("media_100_tiles_at_once_round_" + std::to_string(round)).c_str(), ms);
  }
  std::printf("companion questions: %d for 100 files (%d while the tiles were served), threads per round: 100\n",
              asked.load(), asked.load() - after_info);

  // Read after the tile rounds, so their peak is already in it and the growth comes from the large
  // images.
  const long before = bench::peak_rss_kib();
  std::vector<std::string> big;
  for (int i = 0; i < 20; ++i) {
    std::string name = "big" + std::to_string(i) + ".png";
    std::ofstream(root / "proj" / name).close();
    // Extending an empty file writes no data, so 20 files of 40 MiB are made quickly. The size is
    // exactly the limit, the largest the check below expects to be served.
    fs::resize_file(root / "proj" / name, media::kImageLimit);
    auto info = media::media_info(host_files, (root / "proj").string(), "", name, std::nullopt, std::nullopt, ask);
    // Without a thumb parameter the whole file is expected back, and the body's size is checked
    // against that.
    big.push_back("cloudmedia://localhost/" + info->at("token").get<std::string>());
  }
  std::vector<double> ms;
  for (const auto& u : big)
    ms.push_back(bench::time_ms([&] {
      // The response lives inside the timed call, so its body is freed before the next image.
      // Holding all 20 would need 800 MiB and hide the cost of serving one.
      auto r = media::serve_media_request(host_files, u, std::nullopt, ask);
      if (r.status != 200 || r.body.size() != media::kImageLimit) std::printf("unexpected status %d\n", r.status);
    }));
  bench::report("media_20_images_of_40_MiB_one_after_another", ms);
  std::printf("peak memory: %ld KiB before, %ld KiB after serving 20 x 40 MiB\n", before, bench::peak_rss_kib());
  fs::remove_all(root);
  return 0;
}

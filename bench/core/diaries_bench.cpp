// The agents' diaries with 2,000 diary files of 100 entries each in 40
// folders: only the newest 400 are opened, so a call should cost about the
// same as with 400 files.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/core/bench_support.hpp"
#include "features/bus_coord/diaries.hpp"

namespace fs = std::filesystem;
using namespace ondrel;

namespace {

// Fills a throwaway data folder with diary files, times ten reads of it by bus_diaries_in and
// reports them, first for 400 files and then for 2,000. write_diaries has to finish before the
// clock starts, so the cost of making the files stays out of the figures. Comparing the two
// reports shows what the extra 1,600 files cost.
void write_diaries(const fs::path& dir, int files) {
  for (int i = 0; i < files; ++i) {
    Json entries = Json::array();
    for (int e = 0; e < 100; ++e)
      entries.push_back(
          Json{{"entry_type", "progress"}, {"content", std::string(300, 'n')}, {"timestamp", "2025-01-01T00:00:00Z"}});
    // Adding 10 keeps the seconds at two digits, 10 to 59, so the stamps also sort correctly as
    // text; file 57 gets second 17, as does file 7.
    Json doc = {{"agent_id", "agent-" + std::to_string(i % 300)},
                {"project_root", "/p/" + std::to_string(i % 7)},
                {"updated_at", "2025-01-01T00:00:" + std::to_string(10 + i % 50) + "Z"},
                {"entries", entries}};
    fs::path folder = dir / ("f" + std::to_string(i % 40));
    fs::create_directories(folder);
    std::ofstream(folder / ("d" + std::to_string(i) + ".json")) << json::dump(doc);
  }
}

}  // namespace

int main() {
  for (int files : {400, 2000}) {
    const fs::path data = fs::temp_directory_path() /
                          ("diaries-bench-" + std::to_string(::getpid()) + "-" + std::to_string(files));
    write_diaries(data / "agents" / "diaries", files);
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) ms.push_back(bench::time_ms([&] { (void)bus_coord::bus_diaries_in(data); }));
    bench::report(files == 400 ? "bus_diaries, 400 files of 100 entries" : "bus_diaries, 2,000 files (400 read)", ms);
    fs::remove_all(data);
  }
  return 0;
}

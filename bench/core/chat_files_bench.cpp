// Presence merging and attachments under load: 10,000 workers from five
// hosts merged into one list; a 20 MiB paste decoded and stored (time on
// the command's thread, memory above the start); a 60 MiB copy to a host
// prepared and handed to ssh (peak memory against the payload).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/core/bench_support.hpp"
#include "features/chat_files/entries.hpp"
#include "features/chat_files/host_copy.hpp"
#include "features/presence/records.hpp"
#include "features/remote/ssh.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The most resident memory since the mark was last reset, in KiB.
long hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs `work` in a child process; its peak memory above what it had when
// it began, in MiB.
double peak_above_start_mib(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child starts with its parent's peak: the mark is reset first.
    std::ofstream("/proc/self/clear_refs") << "5";
    long start = rss_kib();
    work();
    long peak = hwm_kib() - start;
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak = 0;
  (void)!::read(fds[0], &peak, sizeof peak);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return peak / 1024.0;
}

Json host_list(int host, int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    // Half of each host's workers are also reported by the next host.
    int id = host * n / 2 + i;
    list.push_back(Json{{"worker_id", "wkr_" + std::to_string(id)},
                        {"display_name", i % 3 ? Json("w") : Json(nullptr)},
                        {"last_seen", 1735722000000 + (id * 7919 + host) % 100000}});
  }
  return list;
}

}  // namespace

int main() {
  std::vector<double> merges;
  std::vector<Json> hosts;
  for (int h = 0; h < 5; ++h) hosts.push_back(host_list(h, 2000));
  for (int run = 0; run < 20; ++run) {
    merges.push_back(bench::time_ms([&] {
      Json list = Json::array();
      for (const auto& h : hosts) {
        merge_host_workers(list, h);
        auto& arr = list.get_ref<Json::array_t&>();
        std::stable_sort(arr.begin(), arr.end(), presence_order);
      }
    }));
  }
  bench::report("merge 10,000 workers of 5 hosts (target < 50 ms)", merges);

  const fs::path dir = fs::temp_directory_path() / ("chat-files-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AttachmentsFolder folder{{(dir / "attachments").string()}};
  const std::string payload(20u << 20, 'x');
  const std::string data = base64_standard(payload);
  std::vector<double> pastes;
  for (int run = 0; run < 5; ++run)
    pastes.push_back(bench::time_ms([&] { (void)save_pasted_attachment(folder, "big.bin", data); }));
  bench::report("20 MiB paste decoded and stored (target < 300 ms)", pastes);
  std::printf("20 MiB paste, peak above start: %.1f MiB (target < 100 MB, base64 argument included)\n",
              peak_above_start_mib([&] {
                std::string arg = base64_standard(std::string(20u << 20, 'y'));
                (void)save_pasted_attachment(folder, "big.bin", arg);
              }));

  // Three files of 20 MiB for a host that refuses the connection: the whole
  // request is read and built before ssh is started.
  for (int i = 0; i < 3; ++i) std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << payload;
  std::ofstream(dir / "ssh_config") << "Host bench-refused\n  HostName 127.0.0.1\n  Port 1\n";
  set_ssh_config_file((dir / "ssh_config").string());
  std::printf("60 MiB remote_attach, peak above start: %.1f MiB of 60 MiB payload (target < 150 MiB)\n",
              peak_above_start_mib([&] {
                (void)copy_files_to_host("bench-refused", "bench",
                                         {(dir / "f0").string(), (dir / "f1").string(), (dir / "f2").string()});
              }));
  fs::remove_all(dir);
  return 0;
}

// Model access: the access_state overview (each call opens a fresh keyring
// connection) and the time the launch adds for a session with a key, with
// warm caches (the proxy status kept, the login environment probed).
// Run it under a session bus with a Secret Service, e.g.
//
//   ninja -C build access_bench
//   dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock \
//       --components=secrets >/dev/null; build/access_bench'
//
// Targets: access_state median under 50 ms; added launch time under 10 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "features/access/access_overview.hpp"
#include "features/access/proxy_status.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: median %.2f ms, p95 %.2f ms (%zu runs)\n", what, v[v.size() / 2], v[v.size() * 95 / 100], v.size());
}

}  // namespace

int main() {
  using namespace ondrel;
  auto dir = std::filesystem::temp_directory_path() / "ondrel-access-bench";
  std::filesystem::create_directories(dir);
  SecretServiceKeyStore keys;
  auto src = live_overview_sources();
  if (!keys.available()) std::printf("note: no Secret Service answers; the keyring figures are of the refusal\n");
  if (auto r = access_set_key(dir, keys, src, "anthropic", "sk-ant-bench-000000"); r)
    (void)access_map(dir, keys, src, "claude", "anthropic");
  (void)access_state(dir, keys, src);  // warms the login environment and the proxy status

  std::vector<double> state, launch;
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    (void)access_state(dir, keys, src);
    state.push_back(ms_since(t));
  }
  const ProxyStatus proxy = proxy_status();
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    (void)agent_access(dir, "claude", "bench-session", 0, proxy.ready, proxy.port);
    launch.push_back(ms_since(t));
  }
  report("access_state", state);
  report("launch access (agent_access, warm)", launch);
  (void)access_remove_key(dir, keys, src, "anthropic");
  std::filesystem::remove_all(dir);
}

// A temporary world for the companion tool client: a HOME whose login shell
// puts the stand-in `ondrel` first on PATH, its data folder, and the process
// environment and client caches put back afterwards. The real HOME is never
// read or touched.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "base/login_env.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {

namespace fs = std::filesystem;

inline void reset_client_caches() {
  reset_login_env_cache();
  forget_ondrel_location();
  reset_runner_probes_for_tests();
  reset_service_state_for_tests();
  forget_ondrel_capabilities();
  forget_cli_kinds_for_tests();
}

// The stand-in's log in its data folder, one JSON object per entry.
inline std::vector<Json> standin_log(const fs::path& data) {
  std::vector<Json> out;
  std::istringstream in(read_text(data / "standin.log"));
  std::string line;
  while (std::getline(in, line))
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}
// Logged daemon requests with this method and path (query included when given).
inline size_t standin_requests(const fs::path& data, const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const auto& e : standin_log(data))
    if (e.value("method", "") == method && e.value("path", "").starts_with(path)) ++n;
  return n;
}

// The stand-in world, in a sandbox whose environment changes go with it.
// `extra_profile` goes into the login shell's start-up file after the PATH
// line.
class StandinWorld : public Sandbox {
 public:
  explicit StandinWorld(const std::string& extra_profile = "") {
    home = mkdir("home");
    bin = mkdir("bin");
    app = mkdir("app");
    data = mkdir("data");
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    install();
    std::string profile = "export PATH='" + bin.string() + "':\"$PATH\"\n" + extra_profile;
    write("home/.bash_profile", profile);
    write("home/.profile", profile);
    set_env("HOME", home.string());
    set_env("SHELL", "/bin/bash");
    set_env("ONDREL_DATA_DIR", data.string());
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("XDG_DATA_HOME", std::nullopt);
    reset_client_caches();
    // The stand-in's "serve --daemon" returns once its daemon listens, or
    // brings none up: the wait after it passes at once.
    set_service_start_clock(start_clock.now(), start_clock.passing_sleep());
  }
  ~StandinWorld() {
    stop_daemon();
    end_pid_file("proxy.pid");
    reset_client_caches();
    set_service_start_clock({}, {});
  }

  static fs::path standin_binary() { return fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel"; }
  void install() { fs::create_symlink(standin_binary(), bin / "ondrel"); }
  void uninstall() { fs::remove(bin / "ondrel"); }

  void scenario(const Json& s) { write_text(data / "standin-scenario.json", json::dump(s)); }

  // The logged entries, each a JSON object.
  std::vector<Json> log() const { return standin_log(data); }
  // Logged requests with this method and path (query included when given).
  size_t requests(const std::string& method, const std::string& path) const {
    return standin_requests(data, method, path);
  }
  // Logged command runs whose first arguments are these.
  std::vector<Json> runs(const std::vector<std::string>& head) const {
    std::vector<Json> out;
    for (const auto& e : log()) {
      if (!e.contains("argv")) continue;
      auto argv = e["argv"].get<std::vector<std::string>>();
      if (argv.size() >= head.size() && std::equal(head.begin(), head.end(), argv.begin())) out.push_back(e);
    }
    return out;
  }

  std::optional<pid_t> pid_in(const std::string& file) const {
    std::ifstream in(data / file);
    long pid = 0;
    if (in >> pid && pid > 1) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  std::optional<pid_t> daemon_pid() const { return pid_in("daemon.pid"); }
  // Running, not ended (a zombie that nobody reaped yet counts as ended).
  static bool alive(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Kills the process whose id the file holds and removes the file.
  void end_pid_file(const std::string& file) {
    if (auto pid = pid_in(file)) {
      ::kill(*pid, SIGKILL);
      ondrel::testing::eventually([&] { return !alive(*pid); }, std::chrono::seconds(1), std::chrono::milliseconds(10));
    }
    std::error_code ec;
    fs::remove(data / file, ec);
  }
  void stop_daemon() {
    end_pid_file("daemon.pid");
    std::error_code ec;
    fs::remove(data / "daemon.sock", ec);
  }
  std::string socket() const { return (data / "daemon.sock").string(); }

  fs::path home, bin, data, app;
  // The clock of the wait for a started daemon.
  FakeClock start_clock;
};

}  // namespace ondrel::testing

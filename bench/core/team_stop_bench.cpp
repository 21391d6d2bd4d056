// The stop on this computer read on the command thread: the round trip of
// team_stop_local through the dispatcher with no stop, with a stop and with
// a damaged file (the target is a median under 1 ms).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "bench_support.hpp"
#include "features/team_stop/freeze.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

// Dispatches one synchronous call and waits for its answer.
double one_call(Dispatcher& d) {
  return bench::time_ms([&] {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    Call c;
    c.name = "team_stop_local";
    c.body = Json::object();
    c.reply = std::make_shared<Reply>([done](bool, std::string) { done->set_value(); });
    d.dispatch(std::move(c));
    fut.wait();
  });
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("team-stop-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  Dispatcher d;
  register_feature(d, "team_stop");
  fs::path file = freeze_path();
  auto run = [&](const char* what) {
    std::vector<double> ms;
    for (int i = 0; i < 2000; ++i) ms.push_back(one_call(d));
    bench::report(what, ms);
  };
  run("team_stop_local, no stop");
  (void)set_local_freeze(file, "benchmark", now_text());
  run("team_stop_local, a stop in force");
  std::ofstream(file, std::ios::trunc) << "{damaged";
  run("team_stop_local, a damaged file");
  fs::remove_all(root);
}

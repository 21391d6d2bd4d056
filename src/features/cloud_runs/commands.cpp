// Cloud runs: whether the installed companion tool offers them.
#include "app/dispatch.hpp"
#include "features/cloud_runs/run_caps.hpp"

namespace ondrel::cloud_runs {

void register_commands(Dispatcher& d) {
  d.async("cloud_run_caps", {}, []() -> Answer {
    try {
      return Runtime::global().block_on([] { return Answer(cloud_run_caps_answer()); });
    } catch (...) {
      return Json{{"ok", true}, {"run", false}};
    }
  });
}

}  // namespace ondrel::cloud_runs

// Cancelling a cloud sign-in run.
#include "app/dispatch.hpp"
#include "features/signin/cloud_signin.hpp"

namespace ondrel {

namespace {

void register_cloud_signin_commands(Dispatcher& d) {
  d.sync("cloud_trial_cancel", {"run"}, [](uint64_t run) -> Answer {
    raise_cancelled_run_mark(run);
    return nullptr;
  });
}

}  // namespace

namespace signin {

void register_commands(Dispatcher& d) {
  register_cloud_signin_commands(d);
}

}  // namespace signin

}  // namespace ondrel

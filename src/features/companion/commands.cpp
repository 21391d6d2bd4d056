// The companion tool's commands: its live channel and watch, its version and
// local installation, and its usage readers.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "features/companion/client/channel.hpp"
#include "features/companion/client/event_streams.hpp"
#include "features/companion/client/lease.hpp"
#include "features/companion/setup/install.hpp"
#include "features/companion/setup/version.hpp"
#include "features/companion/usage/today.hpp"

namespace ondrel {

namespace {

// Both commands answer from state kept in this process: one sets the folders to watch, the other
// reads the live payload together with the call statistics.
void register_channel_commands(Dispatcher& d) {
  // An entry that is no folder here (one holding a NUL byte among them) is
  // skipped, not a refusal of the whole list.
  d.async("ondrel_watch", {"roots"}, [](std::vector<std::string> roots) -> NullAnswer {
    // The lambda borrows `roots` by reference, which holds because block_on returns only once the
    // lambda has ended.
    Runtime::global().block_on([&] { set_watched_roots(roots); });
    return nullptr;
  });
  d.async("ondrel_channel", {}, []() -> std::expected<ChannelAnswer, Failure> {
    return Runtime::global().block_on([] {
      // With no live payload a default Json takes its place, so the call statistics are still
      // answered.
      auto live = live_payload();
      return ChannelAnswer{live ? *live : Json(), call_stats_answer()};
    });
  });
}

void register_install_commands(Dispatcher& d) {
  // The caller names only the job; the version and checksums come from pinned_release(), so a
  // request cannot choose what gets installed.
  d.async("ondrel_local_install", {"job"},
          [](AppHandle& app, std::string job) -> std::expected<SetupJobResult, Failure> {
            return TRY(Runtime::global().block_on([&] { return install_ondrel_locally(app, job, pinned_release()); }));
          });
}

void register_local_setup_commands(Dispatcher& d) {
  d.async("ondrel_local_status", {}, []() -> std::expected<ToolStatus, Failure> {
    try {
      return Runtime::global().block_on([] { return probe_tool_status(); });
    } catch (const std::exception& e) {
      // A standard exception becomes a status of kind Failed with its text, so the caller still
      // gets a ToolStatus to show and not a Failure.
      return tool_status({VersionCheck::Kind::Failed, e.what()}, std::nullopt);
    }
  });
  d.async("lease_refresh", {}, []() -> NullAnswer {
    // TRY hands a failed refresh on as this command's failure; null is answered only after a
    // success.
    TRY(Runtime::global().block_on([] { return refresh_cloud_lease(); }));
    return nullptr;
  });
  d.async("instance_version", {}, []() -> std::expected<std::string, Failure> {
    auto line = TRY(Runtime::global().block_on([] {
      // A login shell is used so that the person's own start files decide which ondrel is found;
      // the call gets 20 seconds.
      return instance_version_line(run_with_timeout(login_shell_command("ondrel --version"), std::chrono::seconds(20)));
    }));
    return line;
  });
}

void register_ondrel_usage_commands(Dispatcher& d) {
  d.async("ondrel_today", {"date"}, [](std::string date) -> std::expected<OndrelToday, Failure> {
    try {
      return Runtime::global().block_on([&] { return ondrel_today_of(date); });
    } catch (...) {
      // Unlike ondrel_local_status, this drops the exception's text and catches every type of
      // exception.
      return std::unexpected("task failed");
    }
  });
}

}  // namespace

namespace companion {

// The groups above are local to this file, so a new one reaches the dispatcher only when it is
// called here.
void register_commands(Dispatcher& d) {
  register_channel_commands(d);
  register_local_setup_commands(d);
  register_ondrel_usage_commands(d);
  register_install_commands(d);
}

}  // namespace companion

}  // namespace ondrel

// The update commands: keeping the last good copy before an install, the
// outcome for the interface after it, the version not to offer again, and
// the restart that hands over to the watcher.
#include <unistd.h>

#include "app_api/app_config.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "features/updates/update_commands.hpp"
#include "features/updates/update_guard.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Restarts the application; this process ends in every branch.
void relaunch_app(AppHandle& app) {
  std::optional<fs::path> bundle;
  if (auto exe = own_executable()) {
    bundle = find_app_bundle(*exe);
    if (!bundle) {
      auto up = exe->parent_path().parent_path().parent_path();
      if (up.extension() == ".app") bundle = up;
    }
  }
  if (start_update_watch_if_guarded(app_data_dir(), bundle)) {
    // The watcher starts the new version once this process is gone.
    app.quit(0);
    return;
  }
  if (!bundle) {
    app.restart();
    return;
  }
  auto sh = process::Command::argv("/bin/sh", {"-c", "sleep 1; exec /usr/bin/open -n \"$1\"", "sh", bundle->string()});
  if (auto child = process::spawn(sh, process::Stdio::Null, process::Stdio::Null, process::Stdio::Null))
    child->detach();
  app.quit(0);
}

void register_update_commands(Dispatcher& d) {
  d.async("update_keep", {"to"}, [](std::string to) -> std::expected<bool, Failure> {
    const fs::path data = app_data_dir();
    const std::string from(app_version());
    auto kept = TRY(Runtime::global().block_on([&] { return keep_last_good_copy(data, from, to, appimage_path()); }));
    return kept;
  });
  d.sync("update_confirm", {}, []() -> std::expected<std::optional<UpdateReport>, Failure> {
    return confirm_update(app_data_dir(), std::string(app_version()));
  });
  d.sync("update_skipped", {},
         []() -> std::expected<std::optional<std::string>, Failure> { return skipped_version(app_data_dir()); });
  d.sync("restart_app", {}, [](AppHandle& app) -> NullAnswer {
    relaunch_app(app);
    return nullptr;
  });
}

}  // namespace

namespace updates {

void register_commands(Dispatcher& d) { register_update_commands(d); }

}  // namespace updates

}  // namespace ondrel

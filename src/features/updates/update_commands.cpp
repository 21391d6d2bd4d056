/*
 * Turns the guard record on disk into answers for the interface and into a watcher start.
 * Confirming reports an outcome once by moving the guard to Reported, the skip query only reads,
 * and a watcher starts only from an Armed guard.
 */
#include "features/updates/update_commands.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "features/updates/update_guard.hpp"
#include "features/updates/update_watch.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

std::optional<UpdateReport> confirm_update(const fs::path& data, const std::string& running) {
  // A first look without the lock spares taking it when there is no guard; the read under the lock
  // is the one acted on.
  if (!read_guard(data)) return std::nullopt;
  UpdateLock lock(data, "guard.lock", true);
  auto g = read_guard(data);
  if (!g) return std::nullopt;
  std::optional<UpdateReport> report;
  const bool opening = g->phase == GuardPhase::Armed || g->phase == GuardPhase::Started || g->phase == GuardPhase::Quit;
  // The running version must fit the phase; other pairs report nothing and leave the guard
  // unchanged.
  if (opening && running == g->to) {
    report = UpdatedReport{{}, g->from, g->to};
  } else if (g->phase == GuardPhase::RolledBack && running == g->from) {
    report = RolledBackReport{{}, g->from, g->to, g->why.value_or("did not start")};
  } else {
    return std::nullopt;
  }
  g->phase = GuardPhase::Reported;
  g->pid.reset();
  // The kept copy is deleted only once the new phase is stored; after a failed write a later call
  // can still report.
  if (!write_guard(data, *g)) return std::nullopt;
  remove_path(update_kept_path(data));
  return report;
}

Json update_confirm_report(const fs::path& data, const std::string& running) {
  return write_record(confirm_update(data, running));
}

std::optional<std::string> skipped_version(const fs::path& data) {
  auto g = read_guard(data);
  if (!g) return std::nullopt;
  return g->skip;
}

Json update_skipped_version(const fs::path& data) { return write_record(skipped_version(data)); }

bool start_update_watch_if_guarded(const fs::path& data, const std::optional<fs::path>& app) {
  auto g = read_guard(data);
  if (!g || g->phase != GuardPhase::Armed || !path_exists(g->kept)) return false;
  if (app && !same_path(*app, g->target)) {
    g->target = app->string();
    if (!write_guard(data, *g)) return false;
  }
  return update_watch_spawn(data, *g, false).has_value();
}

std::optional<fs::path> find_app_bundle(const fs::path& exe) {
  // Three levels up: "X.app/Contents/MacOS/exe" gives "X.app".
  const fs::path bundle = exe.parent_path().parent_path().parent_path();
  if (bundle.filename() != "Ondrelapp.app") return std::nullopt;
  auto plist = read_file_text(bundle / "Contents" / "Info.plist");
  if (!plist) return std::nullopt;
  if (plist->find("<string>Ondrel</string>") == std::string::npos &&
      plist->find("<string>Ondrel Code</string>") == std::string::npos)
    return std::nullopt;
  const fs::path renamed = bundle.parent_path() / "Ondrel.app";
  // An existing "Ondrel.app" is left alone, and the answer is none.
  if (path_exists(renamed)) return std::nullopt;
  std::error_code ec;
  fs::rename(bundle, renamed, ec);
  if (ec) return std::nullopt;
  return renamed;
}

}  // namespace ondrel

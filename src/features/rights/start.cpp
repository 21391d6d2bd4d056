/*
 * Starts the build-folder prune on a background thread that captures its own copy of the data
 * path, so the caller's may go away.
 */
#include "features/rights/start.hpp"

#include "base/named_thread.hpp"
#include "features/rights/build_folders.hpp"
#include "features/terminals/keeper/keeper_files.hpp"

namespace ondrel::rights {

void start(const std::filesystem::path& data) {
  (void)start_named_thread("build-prune", [data] {
    prune_unused_build_folders_at_start(data, [kept = data / "kept"](std::string_view id) {
      return keeper_is_live(kept, id);
    });
  });
}

}  // namespace ondrel::rights

// Sharing commands: stopping sharing a project, and a project folder's share
// identity.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/project/project.hpp"
#include "features/stop_sharing/share_identity.hpp"
#include "features/stop_sharing/unlink.hpp"

namespace ondrel::stop_sharing {

void register_commands(Dispatcher& d) {
  // A run that fails outright still answers with an UnlinkRefusal instead of a Failure. Its
  // unknown flag is set because the link may already have been removed by the time the work
  // failed.
  d.async("cloud_unlink", {"cwd"}, [](std::string cwd) -> std::expected<UnlinkAnswer, Failure> {
    return Runtime::global().block_on_or([&]() -> UnlinkAnswer { return unlink_project_record(cwd); },
                                         [](std::string reason) -> UnlinkAnswer {
                                           UnlinkRefusal failed;
                                           failed.unknown = true;
                                           failed.reason = std::move(reason);
                                           return failed;
                                         });
  });
  // Each path gives a bool: an exception from the test or from the runtime is caught here and
  // becomes true, so callers see no Failure.
  d.async("share_identity", {"root"}, [](std::string root) -> std::expected<bool, Failure> {
    try {
      return Runtime::global().block_on([&] { return has_share_identity(root); });
    } catch (...) {
      // A test that could not run never leads to an id being written.
      return true;
    }
  });
  d.async("share_give_id", {"root"}, [](std::string root) -> NullAnswer {
    // Both kinds of trouble share one optional: the text give_project_id returns and the reason a
    // run could not finish. Only an empty optional counts as success.
    auto refused = Runtime::global().block_on_or(
        [&]() -> std::optional<std::string> { return give_project_id(root, home_dir_or_root()); },
        [](std::string failed) -> std::optional<std::string> { return failed; });
    if (refused) return std::unexpected(std::move(*refused));
    return nullptr;
  });
}

}  // namespace ondrel::stop_sharing

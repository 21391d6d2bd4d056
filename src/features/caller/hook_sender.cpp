#include "features/caller/hook_sender.hpp"

#include <unistd.h>

#include "base/proc_sockets.hpp"
#include "features/caller/identify.hpp"

namespace ondrel {

std::expected<HookSender, HookRefusal> check_hook_sender(std::string_view session, uint64_t peer_inode, bool host_route,
                                                         const HookSenderProbe& probe) {
  if (session.empty()) return HookSender{};
  const std::string named(session);
  auto holder = proc_sockets::socket_holder(probe.proc, peer_inode, ::getpid());
  auto refuse = [&](std::string why) { return std::unexpected(HookRefusal{std::move(why), holder}); };
  auto place = probe.session_place ? probe.session_place(session) : std::nullopt;
  if (!place) return refuse("A hook post named session " + named + ", which is not running here; it was dropped.");
  if (!holder) return refuse("A hook post named session " + named + ", but its process is unknown; it was dropped.");
  const std::string who = "process " + std::to_string(*holder);
  if (host_route) {
    auto channel = probe.host_of_channel_process ? probe.host_of_channel_process(*holder) : std::nullopt;
    if (!channel)
      return refuse("A host's hook post named session " + named + ", but came from " + who +
                    ", which is no host's channel; it was dropped.");
    if (place->host != *channel)
      return refuse("A hook post from " + *channel + " named session " + named +
                    ", which does not run there; it was dropped.");
    return HookSender{place->folder, holder, place->host};
  }
  if (place->host || !place->pid)
    return refuse("A hook post named session " + named + ", which does not run on this computer; it was dropped.");
  CallerProbe tree;
  tree.parent_pid = probe.parent_pid;
  if (!is_process_or_descendant(*holder, *place->pid, tree))
    return refuse("A hook post named session " + named + ", but came from " + who +
                  ", which is not that session's; it was dropped.");
  return HookSender{place->folder, holder};
}

}  // namespace ondrel

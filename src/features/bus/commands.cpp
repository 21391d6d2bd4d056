// The bus commands: snapshots of this computer and of hosts, and posts.

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/bus/host_snapshot.hpp"
#include "features/bus/posts.hpp"
#include "features/bus/snapshot.hpp"

namespace ondrel::bus {

namespace {

using OptText = std::optional<std::string>;

Json refused(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("bus_snapshot", {}, [](AppState& s) -> Answer {
    // The live pairs are copied here; the service queries and the file and
    // process reads wait on the blocking pool, not on a runtime worker.
    auto pairs = list_session_ids(*s.terminals.sessions);
    return Runtime::global().block_on_or([&]() -> Answer { return bus_snapshot_build(pairs); },
                                         [](const std::string& why) -> Answer { return refused(why); });
  });

  d.async("bus_host_snapshot", {"host", "roots"},
          [](AppState& s, OptText host, std::optional<std::vector<std::string>> roots) -> Answer {
            auto checked = normalize_host_arg(host);
            if (!checked) return refused(checked.error());
            if (!*checked) return refused("not a host");
            // The host is asked on the blocking pool; work that ended without
            // a result is a failure in its own words.
            return Runtime::global().block_on_or(
                [&]() -> Answer {
                  return host_bus_snapshot(*s.host_files, **checked, roots.value_or(std::vector<std::string>{}));
                },
                [](const std::string& why) -> Answer { return refused(why); });
          });

  d.async("bus_post", {"to", "message", "projectRoot", "thread", "host"},
          [](AppState& s, std::vector<std::string> to, std::string message, OptText root, OptText thread,
             OptText host) -> std::expected<std::vector<std::string>, Failure> {
            using Posted = std::expected<std::vector<std::string>, Failure>;
            if (message_refused(message)) return std::unexpected(std::string(kTooLong));
            auto checked = TRY(normalize_host_arg(host));
            // The post waits for the service or the host on the blocking
            // pool; work that ended without a result rejects in its own words.
            return Runtime::global().block_on_or(
                [&]() -> Posted { return bus_post_local(*s.host_files, checked, to, message, root, thread); },
                [](const std::string& why) -> Posted { return std::unexpected(why); });
          });

  d.async("bus_cloud_post", {"address", "message", "category", "projectRoot", "session", "thread", "host"},
          [](AppState& s, std::string address, std::string message, std::string category, std::string root,
             std::string session, OptText thread, OptText host) -> Answer {
            if (message_refused(message)) return refused(kTooLong);
            auto checked = normalize_host_arg(host);
            if (!checked) return refused("invalid host");
            // Two runs of the tool are waited for on the blocking pool; the
            // call answers one object even when the work failed outright.
            return Runtime::global().block_on_or(
                [&]() -> Answer {
                  return team_post_as_orchestrator(*s.host_files, *checked, address, message, category,
                                                   thread.value_or(""), root, session);
                },
                [](const std::string& why) -> Answer { return refused(why); });
          });

  d.async("bus_cloud_send_signed", {"address", "message", "category", "projectRoot", "thread", "host"},
          [](std::string address, std::string message, std::string category, std::string root, OptText thread,
             OptText host) -> Answer {
            if (message_refused(message)) return refused(kTooLong);
            auto checked = normalize_host_arg(host);
            if (!checked) return refused("invalid host");
            return Runtime::global().block_on_or(
                [&]() -> Answer {
                  return bus_signed_post(*checked, address, message, category, thread.value_or(""), root);
                },
                [](const std::string& why) -> Answer { return refused(why); });
          });
}

}  // namespace ondrel::bus

// Who works on what: the leases of a project, the agents' diaries and the
// briefing preview of a helper agent.
#include <exception>

#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "features/bus_coord/briefs.hpp"
#include "features/bus_coord/diaries.hpp"
#include "features/bus_coord/leases.hpp"

namespace ondrel::bus_coord {

namespace {

// A failure of the work itself, told in its own words.
template <class F>
Answer guarded(F work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Json failed_work(const std::string& what) { return Json{{"ok", false}, {"error", what}}; }

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("bus_leases", {"projectRoot"}, [](std::string root) -> Answer {
    try {
      return bus_leases_body(root);
    } catch (const std::exception& e) {
      return failed_work(e.what());
    }
  });

  d.async("bus_lease_claim", {"projectRoot", "kind", "resource", "minutes"},
          [](std::string root, std::string kind, std::string resource, uint32_t minutes) -> Answer {
            return guarded([&]() -> Answer {
              auto r = TRY(bus_lease_claim_body(root, kind, resource, minutes));
              return r;
            });
          });

  d.async("bus_lease_release", {"owner", "lease"}, [](std::string owner, std::string lease) -> Answer {
    return guarded([&]() -> Answer {
      auto r = TRY(bus_lease_release_body(owner, lease));
      return Json(r);
    });
  });

  d.async("bus_diaries", {}, []() -> Answer {
    try {
      return bus_diaries_body();
    } catch (const std::exception& e) {
      return failed_work(e.what());
    }
  });

  d.async("bus_agent_brief", {"cwd", "task", "budget"},
          [](std::string cwd, std::string task, std::optional<uint64_t> budget) -> Answer {
            return guarded([&]() -> Answer {
              auto r = TRY(bus_agent_brief_body(cwd, task, budget));
              return r;
            });
          });
}

}  // namespace ondrel::bus_coord

// Who works on what: the leases of a project, the agents' diaries and the
// briefing preview of a helper agent.
#include <cstdint>
#include <limits>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/bus_coord/briefs.hpp"
#include "features/bus_coord/diaries.hpp"
#include "features/bus_coord/leases.hpp"

namespace ondrel::bus_coord {

namespace {

// The minutes of a claim: any whole number that is not negative. One past
// 64 bits is kept as the largest, which the claim's own range refuses in its
// words; a negative or fractional number is refused here.
struct ClaimMinutes {
  uint64_t n = 0;

  static std::expected<ClaimMinutes, std::string> read(const Json& v) {
    if (auto past = json::whole_past_64_bits(v); past && !past->starts_with('-'))
      return ClaimMinutes{std::numeric_limits<uint64_t>::max()};
    auto n = json::read_integer<uint64_t>(v);
    if (!n) return std::unexpected(n.error());
    return ClaimMinutes{*n};
  }
  static std::string ts_type() { return "number"; }
};

}  // namespace

// Every body waits for the service, the companion tool, a host or the disk
// on the blocking pool; one that ended without a result (it threw) answers
// with its reason.
void register_commands(Dispatcher& d) {
  d.async("bus_leases", {"projectRoot"}, [](std::string root) -> std::expected<LeasesAnswer, Failure> {
    return Runtime::global().block_on_or([&]() -> LeasesAnswer { return bus_leases(root); },
                                         [](const std::string& why) -> LeasesAnswer {
                                           return LeasesFailed{{}, std::nullopt, std::nullopt, why};
                                         });
  });

  using Refused = std::unexpected<std::string>;
  d.async("bus_lease_claim", {"projectRoot", "kind", "resource", "minutes"},
          [](std::string root, std::string kind, std::string resource,
             ClaimMinutes minutes) -> std::expected<LeaseClaim, Failure> {
            using Claimed = std::expected<LeaseClaim, std::string>;
            return TRY(Runtime::global().block_on_or(
                [&]() -> Claimed { return bus_lease_claim(root, kind, resource, minutes.n); },
                [](const std::string& why) -> Claimed { return Refused(why); }));
          });

  d.async("bus_lease_release", {"owner", "lease"},
          [](std::string owner, std::string lease) -> std::expected<bool, Failure> {
            using Released = std::expected<bool, std::string>;
            return TRY(Runtime::global().block_on_or([&]() -> Released { return bus_lease_release_body(owner, lease); },
                                                     [](const std::string& why) -> Released { return Refused(why); }));
          });

  d.async("bus_diaries", {"host"}, [](std::optional<std::string> host) -> Answer {
    auto place = normalize_host_arg(host);
    if (!place) return Json{{"ok", false}, {"error", place.error()}};
    return Runtime::global().block_on_or(
        [&]() -> Json { return *place ? bus_diaries_on_host(**place) : bus_diaries_body(); },
        [](const std::string& why) -> Json { return Json{{"ok", false}, {"error", why}}; });
  });

  d.async("bus_agent_brief", {"cwd", "task", "budget"},
          [](std::string cwd, std::string task, std::optional<uint64_t> budget) -> std::expected<AgentBrief, Failure> {
            // The companion tool is asked on the blocking pool.
            return Runtime::global().block_on_or(
                [&]() -> std::expected<AgentBrief, Failure> { return TRY(bus_agent_brief(cwd, task, budget)); },
                [](const std::string& why) -> std::expected<AgentBrief, Failure> { return std::unexpected(why); });
          });
}

}  // namespace ondrel::bus_coord

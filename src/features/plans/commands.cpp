// Team decisions: the project's records and drafts with the team's list,
// and saving a new draft.
#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "features/plans/decisions.hpp"

namespace ondrel {

namespace {

void register_decision_commands(Dispatcher& d) {
  d.async("decisions_read", {"cwd", "host"}, [](PathArg cwd, std::optional<std::string> host) -> Answer {
    auto place = normalize_host_arg(host);
    if (!place) return std::unexpected(place.error());
    return decisions_read(*place, cwd.text);
  });
  d.async("decision_draft_save", {"cwd", "id", "text", "host"},
          [](PathArg cwd, std::string id, std::string text, std::optional<std::string> host) -> Answer {
            auto place = normalize_host_arg(host);
            if (!place) return std::unexpected(place.error());
            return save_decision_draft(*place, cwd.text, id, text);
          });
}

}  // namespace

namespace plans {

void register_commands(Dispatcher& d) { register_decision_commands(d); }

}  // namespace plans

}  // namespace ondrel

// The hotspot hints command, answered on the calling thread: the Landing
// snapshot it reads is already in memory.
#include "app/dispatch.hpp"
#include "features/hotspot_hints/hotspots.hpp"

namespace ondrel::hotspot_hints {

void register_commands(Dispatcher& d) {
  d.sync("landing_hotspots", {"works"},
         [](std::vector<Json> works) -> Answer { return hotspot_hints_for_works(works); });
}

}  // namespace ondrel::hotspot_hints

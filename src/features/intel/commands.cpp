// The provider check of project intelligence.
#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "features/intel/provider_check.hpp"

namespace ondrel {

namespace {

void register_provider_check_commands(Dispatcher& d) {
  d.async("intel_provider_check", {"cwd", "id"}, [](PathArg cwd, std::string id) -> Answer {
    auto r = Runtime::global().block_on([&] { return provider_check(cwd.text, id); });
    if (!r) return std::unexpected(r.error());
    return *r;
  });
}

}  // namespace

namespace intel {

void register_commands(Dispatcher& d) {
  register_provider_check_commands(d);
}

}  // namespace intel

}  // namespace ondrel

/*
 * Hands one Contributors object to five features in turn, so their parts gather in the same place.
 */
#include "app/launch_parts.hpp"

#include "features/access/launch_parts.hpp"
#include "features/attach/launch_parts.hpp"
#include "features/host_hygiene/launch_parts.hpp"
#include "features/plans/launch_parts.hpp"
#include "features/rights/launch_parts.hpp"

namespace ondrel {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  // A failure returns at once, so the features after it are not asked.
  TRY(access::register_launch_parts(c));
  TRY(attach::register_launch_parts(c));
  TRY(rights::register_launch_parts(c));
  TRY(plans::register_launch_parts(c));
  TRY(host_hygiene::register_launch_parts(c));
  return {};
}

}  // namespace ondrel

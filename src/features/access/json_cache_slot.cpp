/*
 * Holds one JSON value with the account generation and time it was stored under, all three guarded
 * by one mutex, so a reader cannot see them half changed.
 */
#include "features/access/json_cache_slot.hpp"

#include "features/cloud/account_scope.hpp"

namespace ondrel {

std::optional<Json> JsonCacheSlot::read(Clock::time_point now) const {
  std::lock_guard lk(mu_);
  if (!value_ || generation_ != account_generation()) return std::nullopt;
  // 59.9 seconds truncates to 59 and is still served; at 60 it is not.
  if (now < fetched_at_ || std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at_) >= kLife)
    return std::nullopt;
  return *value_;
}

bool JsonCacheSlot::store(uint64_t generation, const Json& value, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // A refused store leaves the earlier value in place.
  if (account_generation() != generation) return false;
  value_ = value;
  generation_ = generation;
  fetched_at_ = now;
  return true;
}

void JsonCacheSlot::clear_for(uint64_t generation) {
  std::lock_guard lk(mu_);
  if (value_ && generation_ == generation) value_.reset();
}

void JsonCacheSlot::clear() {
  std::lock_guard lk(mu_);
  value_.reset();
}

}  // namespace ondrel

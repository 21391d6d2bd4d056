// A cached answer about the connected cloud account: served for under a
// minute, and only while the account it was fetched for is still the
// connected one. A value fetched under an account that has since changed is
// neither served nor stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/json_read.hpp"

namespace ondrel {

class JsonCacheSlot {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLife{60};

  // A copy of the value when it was stored under the current account
  // generation less than 60 seconds before `now`.
  std::optional<Json> read(Clock::time_point now = Clock::now()) const;
  // Stores the value unless the account generation moved away from
  // `generation`; answers whether it did.
  bool store(uint64_t generation, const Json& value, Clock::time_point now = Clock::now());
  // Drops the value when it was stored under `generation`.
  void clear_for(uint64_t generation);
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<Json> value_;
  uint64_t generation_ = 0;
  Clock::time_point fetched_at_{};
};

inline bool store_cached_json(JsonCacheSlot& slot, uint64_t generation, const Json& value) {
  return slot.store(generation, value);
}

// Reads through the slot: unless `force`, a fresh value is the answer;
// otherwise fetches under the current generation, fetches once more when the
// account changed meanwhile, and stores the answer when `keep` says so.
// When the account changed during both fetches the answer is `changed`, not
// stored.
template <class Fetch, class Keep>
Json read_through_slot(JsonCacheSlot& slot, bool force, Fetch&& fetch, Keep&& keep, const Json& changed,
                       uint64_t (*generation)()) {
  if (!force)
    if (auto hit = slot.read()) return *hit;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t g = generation();
    Json answer = fetch();
    if (generation() != g) continue;
    if (keep(answer)) slot.store(g, answer);
    return answer;
  }
  return changed;
}

}  // namespace ondrel

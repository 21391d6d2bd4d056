#include "features/access/gateway_access.hpp"

#include <limits>

namespace ondrel {

namespace {

int64_t saturating_sub(int64_t a, int64_t b) {
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
  if (b < 0 && a > std::numeric_limits<int64_t>::max() + b) return std::numeric_limits<int64_t>::max();
  return a - b;
}

}  // namespace

GatewayEnv gateway_env(const GatewayAccess& access, int64_t now_us) {
  int64_t ttl_ms = 3'480'000;
  if (access.expires_at_us) {
    int64_t m = saturating_sub(saturating_sub(*access.expires_at_us, 120'000'000), now_us);
    ttl_ms = m < 60'000'000 ? 60'000 : std::min<int64_t>(m / 1000, 3'600'000);
  }
  return {{"ANTHROPIC_BASE_URL", access.base_url},
          {"ANTHROPIC_AUTH_TOKEN", ""},
          {"ANTHROPIC_API_KEY", ""},
          {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", std::to_string(ttl_ms)}};
}

std::optional<GatewayAccess> gateway_state_read() { return std::nullopt; }

}  // namespace ondrel

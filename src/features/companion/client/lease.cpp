/*
 * Turns the companion tool's JSON reply to a lease renewal into nothing or one sentence, with the
 * judging kept apart from the run itself.
 */
#include "features/companion/client/lease.hpp"

#include <chrono>

#include "features/companion/client/local_read.hpp"

namespace ondrel {

std::expected<void, Failure> read_lease_refresh(const std::optional<JsonAnswer>& answer) {
  if (!answer || !answer->value.is_object()) return std::unexpected(Failure(kLeaseNotRenewed));
  if (auto err = cli_error_from_answer(answer->value)) return std::unexpected(Failure(err->message));
  auto ok = answer->value.find("ok");
  // Both the answer's own flag and "ok": true are required; a missing "ok" counts as not renewed.
  if (!answer->ok || ok == answer->value.end() || *ok != true) return std::unexpected(Failure(kLeaseNotRenewed));
  return {};
}

std::expected<void, Failure> refresh_cloud_lease() {
  return read_lease_refresh(
      run_ondrel_json({"cloud", "lease", "refresh", "--json"}, std::chrono::seconds(20), std::nullopt));
}

}  // namespace ondrel

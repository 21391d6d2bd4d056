#include "features/orchestrator/savings.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {

std::expected<Json, std::string> read_gain_summary() {
  auto run = TRY(
      sentence_only(run_ondrel_cli({"gain", "--json"}, home_dir_or_root(), std::nullopt, std::chrono::seconds(45))));
  if (auto value = pick_json_value(run.stdout_bytes)) return *value;
  return std::unexpected("ondrel gain --json printed no JSON" +
                         (run.success ? std::string(".") : ": " + std::string(run.stderr_bytes.substr(0, 240))));
}

}  // namespace ondrel

// The evidence commands: the export of the companion tool's receipts, the
// check of its two chains and the savings and spend report. Each runs its
// work on the blocking pool.
#include <exception>

#include "app_api/dispatch.hpp"
#include "features/evidence/export.hpp"
#include "features/evidence/report.hpp"
#include "features/evidence/verify.hpp"

namespace ondrel::evidence {

namespace {

template <class T = Json, class F>
std::expected<T, Failure> on_pool(F&& work) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("The work ended abnormally."));
  }
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("qv_export", {"parent", "name"},
          [](std::string parent, std::string name) -> std::expected<ExportAnswer, Failure> {
            using Exported = std::expected<ExportAnswer, std::string>;
            return TRY(TRY(on_pool<Exported>([&] { return export_evidence(parent, name); })));
          });
  d.async("qv_verify", {},
          []() -> std::expected<ChainsChecked, Failure> { return on_pool<ChainsChecked>(verify_evidence_chains); });
  d.async("qv_report", {"days", "force"},
          [](std::optional<uint32_t> days, std::optional<bool> force) -> std::expected<EvidenceReport, Failure> {
            using Built = std::expected<EvidenceReport, std::string>;
            return TRY(TRY(on_pool<Built>([&] { return evidence_report(days, force.value_or(false)); })));
          });
}

}  // namespace ondrel::evidence

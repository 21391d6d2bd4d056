#include "features/orchestrator/orchestrator_store.hpp"

#include <optional>

#include "app_api/app_state.hpp"
#include "features/orchestrator/checked_store.hpp"

namespace ondrel {

namespace {

std::expected<void, std::string> check_outline(const Json& d) {
  if (!d.is_object()) return std::unexpected("Unknown orchestrator log version.");
  auto v = d.find("v");
  if (v == d.end() || !v->is_number_integer() || v->get<int64_t>() != 1)
    return std::unexpected("Unknown orchestrator log version.");
  auto events = d.find("events");
  auto outbox = d.find("outbox");
  if (events == d.end() || !events->is_array() || outbox == d.end() || !outbox->is_array())
    return std::unexpected("The orchestrator log has no event or outbox list.");
  auto receipts = d.find("receipts");
  if (receipts == d.end() || !receipts->is_object()) return std::unexpected("The orchestrator log has no receipts.");
  return {};
}

const CheckedTextStore& log_store() {
  static const CheckedTextStore store{
      "orchestrator.json",
      {.max_bytes = kOrchestratorLogMax, .blank_allowed = true, .flush = JsonStoreFlush::file_and_folder},
      "The orchestrator log is too large.",
      check_outline};
  return store;
}

}  // namespace

std::expected<Json, std::string> check_orchestrator_log(std::string_view text) {
  return check_stored_text(log_store(), text);
}

std::string load_orchestrator_log(const std::filesystem::path& data_dir) {
  return load_stored_text(log_store(), data_dir);
}

std::expected<void, std::string> save_orchestrator_log(const std::filesystem::path& data_dir, std::string_view text) {
  return save_stored_text(log_store(), data_dir, text);
}

}  // namespace ondrel

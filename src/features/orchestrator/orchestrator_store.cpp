#include "features/orchestrator/orchestrator_store.hpp"

#include <optional>

#include "app/app_state.hpp"
#include "base/files.hpp"

namespace ondrel {

std::expected<Json, std::string> check_orchestrator_log(std::string_view text) {
  if (text.size() > kOrchestratorLogMax) return std::unexpected("The orchestrator log is too large.");
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const Json& d = *doc;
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
  return std::move(*doc);
}

std::string load_orchestrator_log(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "orchestrator.json";
  auto text = read_file_text(path);
  if (!text || text->empty()) return {};
  if (check_orchestrator_log(*text)) return std::move(*text);
  std::error_code ec;
  std::filesystem::rename(path, data_dir / "orchestrator.json.damaged", ec);
  return {};
}

}  // namespace ondrel

#include "features/orchestrator/orchestrator_store.hpp"

#include <optional>

#include "app/app_state.hpp"
#include "base/json_store.hpp"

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

}  // namespace

std::expected<Json, std::string> check_orchestrator_log(std::string_view text) {
  if (text.size() > kOrchestratorLogMax) return std::unexpected("The orchestrator log is too large.");
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (auto checked = check_outline(*doc); !checked) return std::unexpected(checked.error());
  return std::move(*doc);
}

std::string load_orchestrator_log(const std::filesystem::path& data_dir) {
  // An empty file is no log yet and stays; one that fails the check is set
  // aside.
  auto read = read_json_store(data_dir / "orchestrator.json",
                              {.max_bytes = kOrchestratorLogMax, .blank_allowed = true},
                              [](const StoredJson& s) { return check_outline(s.value); });
  if (!read || !read->stored || read->stored->value.is_null()) return {};
  return std::move(read->stored->text);
}

}  // namespace ondrel

/*
 * Checks, loads and saves one JSON text as the durable log. The three public functions go through
 * the same CheckedTextStore, so the size limit and the outline check are set in one place and hold
 * for a bare check, a load and a save alike. Saving adds a flush of the folder on top of the
 * store's own write.
 */
#include "features/orchestrator/orchestrator_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/fd.hpp"
#include "features/orchestrator/checked_store.hpp"

namespace ondrel {

namespace {

std::expected<void, std::string> check_outline(const Json& d) {
  if (!d.is_object()) return std::unexpected("Unknown orchestrator log version.");
  auto v = d.find("v");
  // The version has to be the integer 1: a missing member, 1.0 or "1" is refused in the same
  // words.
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
  // The outline is the top object and the kinds of its members.
  static const CheckedTextStore store{"orchestrator.json", checked_store_rules(kOrchestratorLogMax),
                                      "The orchestrator log is too large.", 1, check_outline};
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
  TRY(save_stored_text(log_store(), data_dir, text));
  // The log decides whether a start runs again: a save is done only once
  // the rename is on the disk too.
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened skips the fsync, so errno belongs to the call that failed.
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace ondrel

/*
 * Decides whether a server definition may run in a folder, from approvals kept in trust.json. A
 * record counts only if both folder and fingerprint match, so a changed definition needs a new
 * approval.
 */
#include "features/plugins/trust.hpp"

#include <chrono>
#include <mutex>

#include "base/failure.hpp"
#include "features/plugins/records.hpp"

namespace ondrel::plugins {

namespace {
constexpr size_t kTrustKept = 400;

bool matches(const Json& record, const std::string& folder, const std::string& fingerprint) {
  if (!record.is_object()) return false;
  auto cwd = record.find("cwd");
  auto hash = record.find("hash");
  return cwd != record.end() && cwd->is_string() && *cwd == folder && hash != record.end() && hash->is_string() &&
         *hash == fingerprint;
}
}  // namespace

std::expected<bool, Failure> check_trust(const std::filesystem::path& records_dir, const std::string& folder,
                                         const std::string& fingerprint, const std::optional<std::string>& approve) {
  // Held from reading to writing, so that two approvals made under this lock can't overwrite each
  // other.
  std::lock_guard lock(plugins_lock());
  const auto file = records_dir / "trust.json";
  auto list = read_record_list(file);
  for (const auto& record : list)
    if (matches(record, folder, fingerprint)) return true;
  if (!approve) return false;
  // The approval must name the fingerprint being checked now, not one seen earlier.
  if (*approve != fingerprint)
    return std::unexpected(
        std::string("The server's definition changed since you looked; test it again to see what it runs now."));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  list.push_back(Json{{"cwd", folder}, {"hash", fingerprint}, {"at", ms < 0 ? 0 : ms}});
  // New records go to the end, so the oldest are dropped: 401 records lose the first.
  if (list.size() > kTrustKept) list.erase(list.begin(), list.end() - kTrustKept);
  TRY(write_record_list(file, list));
  return true;
}

}  // namespace ondrel::plugins

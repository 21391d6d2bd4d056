// The changes the plugins page asks for: turning a server off and on,
// removing it after a grace period with an undo, and settling the removals
// that are due. Each runs its record-file work under plugins_lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/plugins/config.hpp"
#include "records/record.hpp"

namespace ondrel::plugins {

// How long a removal waits for its undo.
inline constexpr int64_t kRemoveGraceMs = 5000;

int64_t now_ms();

// (due, kept), both in file order.
std::pair<std::vector<Json>, std::vector<Json>> split_due(const std::vector<Json>& records, bool all, int64_t now);

// Carries out the due removals (every one with `all`); one sentence per
// failure.
std::vector<std::string> settle_pending(const ConfigPaths& paths, bool all);

// Once at start-up, in the background: removals cut short by quitting.
void start_pending_settle(const std::filesystem::path& app_data);

// When a scheduled removal is carried out, in ms since the epoch.
struct RemovalDue {
  int64_t due = 0;

  static constexpr std::string_view record_name = "RemovalDue";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("due", &RemovalDue::due)}; }
};

std::expected<RemovalDue, Failure> schedule_server_removal(const ConfigPaths& paths,
                                                           const std::optional<std::filesystem::path>& project,
                                                           const std::string& agent, const std::string& scope,
                                                           const std::string& name);
// The same as JSON.
std::expected<Json, Failure> schedule_removal(const ConfigPaths& paths,
                                              const std::optional<std::filesystem::path>& project,
                                              const std::string& agent, const std::string& scope,
                                              const std::string& name);
std::expected<bool, Failure> undo_removal(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project,
                                          const std::string& agent, const std::string& scope, const std::string& name);

std::expected<void, Failure> set_server_enabled(const ConfigPaths& paths,
                                                const std::optional<std::filesystem::path>& project,
                                                const std::string& agent, const std::string& scope,
                                                const std::string& name, bool on);

}  // namespace ondrel::plugins

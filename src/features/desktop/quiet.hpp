// Which resting sessions are quiet: nothing started under the session's
// process since its launch, and an idle companion terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

struct PsRecord {
  uint32_t pid = 0, ppid = 0;
  uint64_t elapsed = 0;  // seconds since the process started
  bool operator==(const PsRecord&) const = default;
};

// One line of `ps -axo pid=,ppid=,etime=`.
std::optional<PsRecord> parse_ps_line(std::string_view line);

struct QuietItem {
  std::string id;
  std::optional<std::string> companion;
  static std::expected<QuietItem, std::string> read(const Json& v);
};

inline constexpr uint64_t kLaunchWindowSeconds = 90;

// The ids of the quiet items, in request order.
std::vector<std::string> quiet_ids(const std::vector<QuietItem>& items,
                                   const std::vector<std::pair<std::string, uint32_t>>& live,
                                   const std::vector<PsRecord>& processes);

}  // namespace ondrel

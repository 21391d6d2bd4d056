// Sessions moved back from a host whose host side is not ended yet, kept in
// cloud-moved-back.json in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr size_t kPendingBacksMax = 256;
inline constexpr size_t kPendingBacksFileMax = 4u << 20;

struct PendingBack {
  std::string host;
  std::string id;
  std::optional<Json> run;  // the session's run on that host, in its own JSON form
  uint64_t at = 0;
};

bool is_valid_session_key(std::string_view host, std::string_view id);
bool is_valid_host_run(const Json& run);

// Never fails: a missing or malformed file gives no records (a malformed
// one, or one larger than 4 MB, is set aside as
// "cloud-moved-back.json.damaged"); records that break the rules are
// dropped and at most 256 are kept.
std::vector<PendingBack> load_pending_backs(const std::filesystem::path& file);

// The highest stamp seen in this process.
uint64_t last_back_stamp();

}  // namespace ondrel

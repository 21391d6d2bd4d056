// The team stop on this computer: one small record in "freeze.json" beside
// the Landing host's status file (else in the application's data folder).
// A present file that cannot be read as a record still counts as a stop, so
// a damaged file never lets agents start again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct Freeze {
  uint64_t v = 1;
  std::string since;
  std::string source = "local";
  std::string reason;
  std::string by;
  bool operator==(const Freeze&) const = default;

  static constexpr std::string_view record_name = "Freeze";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("v", &Freeze::v), field("since", &Freeze::since), field("source", &Freeze::source),
                      field("reason", &Freeze::reason), field("by", &Freeze::by)};
  }
};

// What the page is told of the stop on this computer, with each host's step
// when hosts were named.
struct LocalStop {
  std::optional<Freeze> frozen;
  std::optional<OrderedNames<std::string>> hosts;

  static constexpr std::string_view record_name = "LocalStop";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("frozen", &LocalStop::frozen), field("hosts", &LocalStop::hosts, Omit::when_none)};
  }
};

inline constexpr size_t kFreezeFileLimit = 64 * 1024;
inline constexpr size_t kStopReasonMax = 500;

std::filesystem::path freeze_path();
// The record in force, or none when no stop is set here.
std::optional<Freeze> read_local_freeze(const std::filesystem::path& path);
// Sets the stop unless one with a time is already set (that one is kept and
// answered); the failure sentence otherwise.
std::expected<Freeze, std::string> set_local_freeze(const std::filesystem::path& path, std::string_view reason,
                                                    const std::string& now);
std::expected<void, std::string> clear_local_freeze(const std::filesystem::path& path);

// Control characters removed, trimmed, 1 to 500 characters.
std::expected<std::string, std::string> check_stop_reason(std::string_view text);

// The compact file form, keys v, since, source, reason, by.
std::string freeze_json_bytes(const Freeze& f);
Json freeze_to_value(const Freeze& f);
// A record read from file content; none when the content is not one.
std::optional<Freeze> parse_freeze(std::string_view content);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (a clock before 1970 gives
// the epoch).
std::string now_text();
std::string utc_text(int64_t seconds);

// The first `n` characters that are not control characters, then trimmed.
std::string clip_text_trimmed(std::string_view text, size_t n);

}  // namespace ondrel

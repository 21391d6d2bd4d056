// The companion tool's security and usage-data status, asked as local-read
// queries (through its service when offered, else its command line).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/companion/client/local_read.hpp"
#include "records/record.hpp"

namespace ondrel::hygiene {

// The command words of a dotted query name and " --json": "security.status"
// gives "security status --json".
std::string status_fallback_words(std::string_view name);

// The answer record {state, via, doc|why} of one status query, run with the
// home folder as its project root; never fails.
Json query_ondrel_status(std::string_view name);

// A status query that gave no document: `via` is left out when no answer
// came at all, null when the tool was not asked.
struct StatusMiss {
  ReadFailed state = ReadFailed::error;
  std::optional<std::optional<ReadVia>> via;
  std::string why;

  static constexpr std::string_view record_name = "StatusMiss";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("state", &StatusMiss::state), field("via", &StatusMiss::via, Omit::when_none),
                      field("why", &StatusMiss::why)};
  }
};
// One status query's answer; the document is the tool's own.
using StatusRead = std::variant<LocalDoc, StatusMiss, LocalUnsupported>;

// The answer record of a status query in its declared form; a record of no
// known form reads as an error without a way.
StatusRead status_read(const Json& record);

struct Posture {
  StatusRead security, telemetry;

  static constexpr std::string_view record_name = "Posture";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("security", &Posture::security), field("telemetry", &Posture::telemetry)};
  }
};

// The two queries run side by side.
std::expected<Posture, std::string> read_posture();

}  // namespace ondrel::hygiene

// A host's bus read from this computer: who is present there and the recent
// messages of the person's projects on it, through the companion tool run
// on the host. When the host refuses the every-project read, the folders
// are read one by one and the answer says so; the refusal is remembered for
// a minute so that the next reads go straight to the folders.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::bus {

inline constexpr size_t kHostRoots = 16;
inline constexpr std::chrono::seconds kRefusalMemory{60};

// Trimmed, trailing "/" removed, absolute or "~/", no NUL, no repeats, at
// most 16.
std::vector<std::string> clean_host_roots(const std::vector<std::string>& roots);

// The answer if it is of `kind`; its error message, or the sentence naming
// what the host's tool lacks.
std::expected<Json, std::string> check_host_bus_answer(const std::string& host, const Json& answer,
                                                       const std::string& kind);

// The monotonic clock the refusal memory reads (tests move it on).
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_host_bus_clock(Clock clock);
void forget_host_bus_refusals();

// The snapshot of a host already checked (`host` is its alias).
Json host_bus_snapshot(HostFileService& host_files, const std::string& host, const std::vector<std::string>& roots);

}  // namespace ondrel::bus

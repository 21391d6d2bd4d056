#include "features/hygiene/posture.hpp"

#include <optional>
#include <thread>

#include "base/places.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel::hygiene {

std::string status_fallback_words(std::string_view name) {
  std::string words(name);
  for (char& c : words)
    if (c == '.') c = ' ';
  return words + " --json";
}

Json query_ondrel_status(std::string_view name) {
  return write_record(query_ondrel_local_read(name, {}, status_fallback_words(name), home_dir_or_root()));
}

StatusRead status_read(const Json& record) {
  if (auto doc = read_record<LocalDoc>(record)) return std::move(*doc);
  if (auto unsupported = read_record<LocalUnsupported>(record)) return std::move(*unsupported);
  if (auto miss = read_record<StatusMiss>(record)) {
    // A null read leaves the way out; the record said the tool was not asked.
    if (auto via = record.find("via"); via != record.end() && via->is_null()) miss->via.emplace();
    return std::move(*miss);
  }
  return StatusMiss{.why = "Ondrel gave no answer."};
}

std::expected<Posture, std::string> read_posture() {
  // The two reads run at once; a service connection made by only one of
  // them would send the other to the command line. Connect first, so both
  // find the service (or both find none).
  (void)connect_service(false);
  std::optional<Json> telemetry;
  // Joined on every way out, a failure of the security read included.
  std::jthread t;
  try {
    t = std::jthread([&telemetry] {
      try {
        telemetry = query_ondrel_status("telemetry.status");
      } catch (...) {
        // An answer never came: the record below says so.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  Json security = query_ondrel_status("security.status");
  t.join();
  return Posture{status_read(security),
                 telemetry ? status_read(*telemetry) : StatusMiss{.why = "Ondrel gave no answer."}};
}

}  // namespace ondrel::hygiene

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
  return query_ondrel_local_read(name, {}, "ondrel " + status_fallback_words(name), home_dir_or_root());
}

std::expected<Json, std::string> read_posture() {
  // The two reads run at once; a service connection made by only one of
  // them would send the other to the command line. Connect first, so both
  // find the service (or both find none).
  (void)connect_service(false);
  std::optional<Json> telemetry;
  std::thread t;
  try {
    t = std::thread([&telemetry] {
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
  Json out = Json::object();
  out["security"] = std::move(security);
  out["telemetry"] = telemetry ? std::move(*telemetry) : Json{{"state", "error"}, {"why", "Ondrel gave no answer."}};
  return out;
}

}  // namespace ondrel::hygiene

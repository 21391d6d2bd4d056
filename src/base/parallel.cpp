#include "base/parallel.hpp"

namespace ondrel {

std::expected<std::vector<ThreadHandle<void>>, std::string> spawn_server_stops(
    std::vector<std::function<void()>> stops) {
  std::vector<ThreadHandle<void>> handles;
  handles.reserve(stops.size());
  for (auto& stop : stops) {
    auto h = spawn_thread(std::move(stop));
    if (!h) {
      for (auto& started : handles) started.detach();
      return std::unexpected(h.error());
    }
    handles.push_back(std::move(*h));
  }
  return handles;
}

}  // namespace ondrel

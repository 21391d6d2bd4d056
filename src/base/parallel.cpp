#include "base/parallel.hpp"

namespace ondrel {

std::vector<ThreadHandle<void>> spawn_server_stops(std::vector<std::function<void()>> stops) {
  std::vector<ThreadHandle<void>> handles;
  handles.reserve(stops.size());
  for (auto& stop : stops) {
    auto h = spawn_thread(stop);
    if (h) {
      handles.push_back(std::move(*h));
      continue;
    }
    try {
      stop();
    } catch (...) {
      // A stop that ends abnormally is ignored, here as on its thread.
    }
  }
  return handles;
}

}  // namespace ondrel

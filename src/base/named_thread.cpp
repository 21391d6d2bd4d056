#include "base/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace ondrel {

std::expected<void, std::string> start_named_thread(const std::string& name, std::move_only_function<void()> work) {
  try {
    std::thread t([name, work = std::move(work)]() mutable {
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      work();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace ondrel

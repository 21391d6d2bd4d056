/*
 * Starts detached threads that name themselves before running their work, and turns a refused
 * start into an error text.
 */
#include "base/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace ondrel {

std::expected<void, std::string> start_named_thread(const std::string& name, std::move_only_function<void()> work) {
  try {
    // The lambda is mutable because the moved-in work can be called only through a non-const
    // object.
    std::thread t([name, work = std::move(work)]() mutable {
      name_this_thread(name);
      work();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void name_this_thread(std::string_view name) {
  if (name.empty()) return;
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

}  // namespace ondrel

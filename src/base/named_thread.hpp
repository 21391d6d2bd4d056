// A detached worker thread with a name the system shows (cut to the 15 bytes
// Linux keeps). The answer says why it could not start.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace ondrel {

std::expected<void, std::string> start_named_thread(const std::string& name, std::function<void()> work);

}  // namespace ondrel

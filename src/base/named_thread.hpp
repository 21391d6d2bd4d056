// A detached worker thread with a name the system shows (cut to the 15 bytes
// Linux keeps). The work may own what cannot be copied (a descriptor, a
// channel's end). The answer says why it could not start. An empty name
// gives the thread no name of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ondrel {

std::expected<void, std::string> start_named_thread(const std::string& name, std::move_only_function<void()> work);

// Names the calling thread, cut to the 15 bytes Linux keeps (a longer name
// would be refused whole); an empty name changes nothing.
void name_this_thread(std::string_view name);

}  // namespace ondrel

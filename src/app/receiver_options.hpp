// What the hook receiver answers with: the MCP endpoints, the hook posts'
// sender check, permits and overlap checks, each wired to the feature that
// serves it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "features/attach/hook_receiver.hpp"

namespace ondrel {

class AppHandle;
struct SharedSessions;

// The receiver's options for the application `app` with the data folder
// `data`; `sessions_slot` holds the session table once the state exists (none
// before: calls then find no session process).
HookReceiver::Options receiver_options(AppHandle& app, const std::filesystem::path& data,
                                       std::shared_ptr<std::atomic<SharedSessions*>> sessions_slot);

}  // namespace ondrel

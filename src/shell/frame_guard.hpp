#pragma once

#include <webkit2/webkit2.h>

namespace ondrel::shell {

// Switches WebRTC off in a web view where the engine has the setting.
void frame_guard(WebKitWebView* view);

}  // namespace ondrel::shell

/*
 * Turns WebRTC off through the view's settings, and logs and returns when there is no usable view
 * or settings object.
 */
#include "shell/frame_guard.hpp"

#include <cstdio>

#include "base/log.hpp"

namespace ondrel::shell {

void frame_guard(WebKitWebView* view) {
  if (!WEBKIT_IS_WEB_VIEW(view)) {
    log_line("frame guard", "the webview could not be hardened: not a web view");
    return;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) {
    log_line("frame guard", "the webview could not be hardened: it has no settings");
    return;
  }
  // Setting a property the class lacks would make GObject print a warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "enable-webrtc"))
    g_object_set(settings, "enable-webrtc", FALSE, nullptr);
}

}  // namespace ondrel::shell

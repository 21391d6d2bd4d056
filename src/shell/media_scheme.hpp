// The "cloudmedia" scheme of the web view: every request is answered by the
// media feature's handler on a plain thread of its own; the response goes
// back to the web view on the main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace ondrel::shell {

void register_media_scheme(WebKitWebContext* context);

}  // namespace ondrel::shell

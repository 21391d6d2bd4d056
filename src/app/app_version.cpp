// The application's version text, set by the build.
#include <string_view>

#ifndef ONDREL_APP_VERSION
#error "ONDREL_APP_VERSION is set by the build"
#endif

namespace ondrel {

std::string_view app_version() { return ONDREL_APP_VERSION; }

}  // namespace ondrel

// The commands of the companion tool's version, status and installation.
#include "app_api/dispatch.hpp"
#include "base/login_env.hpp"
#include "base/runtime.hpp"
#include "features/companion/setup/install.hpp"
#include "features/companion/setup/version.hpp"

namespace ondrel {}  // namespace ondrel

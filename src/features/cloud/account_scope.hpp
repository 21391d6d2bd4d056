// The account scope lives in its own feature; this name stays for the
// features that reach it through the cloud status.
#pragma once

#include "features/account_scope/account_scope.hpp"

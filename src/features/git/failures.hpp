// The code beside a failed git step's sentence. What git and the forge
// programs print is read here, in the core, so the page branches on the
// code and shows its own words for each kind of failure.
#pragma once

#include <string_view>

#include "base/failure.hpp"

namespace ondrel::git {

// The code for a failure's text, git's or a forge program's output; none
// when it names nothing the page tells apart. This feature's own sentences
// carry their codes from where they are made.
ErrorCode git_failure_code(std::string_view text);

// The failure with its code; one that has a code already keeps it.
Failure git_failure(Failure f);

}  // namespace ondrel::git

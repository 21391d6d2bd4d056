// Whether other computers of the team can recognise a project folder: the
// same test the decisions reader answers as "shared" (a project id file or a
// build file in the folder or above it, or git's "origin" remote).
#pragma once

#include <string>

namespace ondrel {

bool has_share_identity(const std::string& folder);

}  // namespace ondrel

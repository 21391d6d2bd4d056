// Whether other computers of the team can recognise a project folder (a
// project id file, a build file in it or above it, or git's "origin"
// remote); give_project_id gives a folder that has none an id of its own.
#pragma once

#include <expected>
#include <string>

namespace ondrel {

bool has_share_identity(const std::string& folder);

}  // namespace ondrel

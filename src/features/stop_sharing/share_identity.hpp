// Whether other computers of the team can recognise a project folder (a
// project id file, a build file in it or above it, or git's "origin"
// remote), and giving a folder that has none an id of its own.
#pragma once

#include <expected>
#include <string>

namespace ondrel {

bool has_share_identity(const std::string& folder);
// Success, or "taken", "missing", "broad", "inside" or "write: <error>".
std::expected<void, std::string> give_share_identity(const std::string& folder, const std::string& home);
// 32 characters, each a digit or a lowercase letter a to f, after trimming.
bool is_share_id(std::string_view content);

}  // namespace ondrel

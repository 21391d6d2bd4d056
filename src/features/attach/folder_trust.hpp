// Folder trust in Claude Code's user file ".claude.json": before Claude Code
// starts in a session's folder, the folder is marked as trusted (and the
// onboarding as done unless the file says otherwise), so Claude Code starts
// there without asking. Claude Code may write the same file at the same
// moment: the edit is redone when the file changed under it, and the file is
// replaced whole or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace ondrel {

// CLAUDE_CONFIG_DIR/.claude.json when the variable is set (even empty, or
// not UTF-8), else HOME/.claude.json (the bare ".claude.json" without HOME).
std::expected<std::filesystem::path, std::string> claude_user_file();

// Marks `folder` (as given, and its resolved form when that differs) in the
// user file. A symbolic link at the user file is replaced by a regular
// file holding the edit; the file it led to is left as it was.
std::expected<void, Failure> accept_claude_project_trust(std::string_view folder);
std::expected<void, Failure> accept_project_trust_in(const std::filesystem::path& user_file, std::string_view folder);

}  // namespace ondrel

// The bodies of the attach commands that read files or run programs, kept
// apart from the thin handlers so they can be tested directly.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "base/process.hpp"

namespace ondrel {

// {"replace", "why"}: Replace can be offered where Claude's settings already
// hold the companion's MCP server or the companion tool is installed.
Json mode_offer_body(const std::filesystem::path& claude_dir, const std::filesystem::path& state_file,
                     const std::filesystem::path& cwd);

// The first line that mentions Claude Code (case aside), trimmed.
std::optional<std::string> mentions_claude_code(std::string_view output);

// The version line of a "claude --version" run, or the error sentence.
std::expected<std::string, std::string> claude_version_line(const std::expected<process::TimedRun, std::string>& run);

}  // namespace ondrel

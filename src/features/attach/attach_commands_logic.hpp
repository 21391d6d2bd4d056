// The bodies of the attach commands that read files or run programs, kept
// apart from the thin handlers so they can be tested directly.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "records/record.hpp"

namespace ondrel {

// Whether Replace can be offered, and why not: where Claude's settings
// already hold the companion's MCP server or the companion tool is installed.
struct ModeOffer {
  bool replace = false;
  std::string why;

  static constexpr std::string_view record_name = "ModeOffer";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("replace", &ModeOffer::replace), required("why", &ModeOffer::why)};
  }
};
ModeOffer mode_offer(const std::filesystem::path& claude_dir, const std::filesystem::path& state_file,
                     const std::filesystem::path& cwd);
// The same as JSON.
Json mode_offer_body(const std::filesystem::path& claude_dir, const std::filesystem::path& state_file,
                     const std::filesystem::path& cwd);

// The line of a "claude --version" run that names Claude Code, or the error
// sentence: a bare version number may come from another program.
std::expected<std::string, Failure> claude_version_line(const std::expected<process::TimedRun, Failure>& run);

}  // namespace ondrel

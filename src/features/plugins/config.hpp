// Where the agent programs keep their MCP servers: the configuration paths,
// the location table of the eleven places, Claude Code's project records
// and plugins, and the display form of paths with the home folder as "~".
// Nothing here takes a lock or writes a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::plugins {

// Settings files are read whole; a larger one is refused rather than read.
inline constexpr size_t kSettingsLimit = size_t{64} << 20;

struct ConfigPaths {
  std::string home;
  std::filesystem::path claude_json;
  std::filesystem::path claude_dir;
  std::filesystem::path records_dir;
  std::filesystem::path workspace_file;
  std::filesystem::path app_data;
};

// Computed afresh for every command, so a change of the environment applies
// from the next one.
ConfigPaths claude_config_paths(const std::filesystem::path& app_data);

struct ConfigLocation {
  std::filesystem::path file;
  std::optional<std::filesystem::path> project;  // for the project's own files
  std::vector<std::string> keys;
  std::string agent;
  std::string scope;
  bool toml = false;
};

inline constexpr std::string_view kAgents[] = {"claude", "codex", "cursor", "gemini", "qwen", "copilot"};

// What a location's file is read up to: kProjectFileLimit for a project's
// own files, which come with whatever repository was cloned, else
// kSettingsLimit.
size_t read_limit(const ConfigLocation& loc);

std::expected<ConfigLocation, std::string> server_location(const ConfigPaths& paths, std::string_view agent,
                                                           std::string_view scope,
                                                           const std::optional<std::filesystem::path>& project);

inline constexpr std::string_view kNotOpenedYet =
    "Claude Code has not opened this project yet. Open it in Claude Code once; then this switch turns the "
    "server off for you only.";

// Every row of the location table that the project folder (or none) allows.
std::vector<ConfigLocation> all_locations(const ConfigPaths& paths,
                                          const std::optional<std::filesystem::path>& project);

// ok when a project of the workspace file holds the folder, which must be
// absolute and free of "..".
std::expected<void, std::string> check_project_folder(const std::filesystem::path& workspace_file,
                                                      const std::filesystem::path& folder);
bool folder_within(const std::filesystem::path& folder, const std::filesystem::path& root);

// The project folder as text, bytes that are not UTF-8 replaced.
std::string folder_text(const std::filesystem::path& folder);

std::optional<std::string> find_claude_project_key(const Json& doc, const std::filesystem::path& folder);

struct ClaudePlugin {
  std::string name;
  std::string install_path;
  bool enabled = false;
};
std::vector<ClaudePlugin> read_claude_plugins(const std::filesystem::path& claude_dir);

Json agents_list(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project);

std::optional<std::string> no_switch_text(std::string_view agent, std::string_view scope);

std::string home_to_tilde(std::string_view text, std::string_view home);
std::string tilde_display(const std::filesystem::path& path);

// A settings file read whole: none when it does not exist, else its bytes or
// "<path>: <error>". Opened without blocking, only a regular file (links
// followed), at most `limit` bytes.
std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& path,
                                                                        size_t limit = kSettingsLimit);

// Absent text and white space read as an empty object.
std::expected<Json, std::string> read_json_document(const std::filesystem::path& path,
                                                    const std::optional<std::string>& text);

// A JSON file that is missing, unreadable or broken reads as `fallback`.
Json read_json_or(const std::filesystem::path& path, Json fallback);

}  // namespace ondrel::plugins

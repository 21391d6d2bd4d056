// The skills of Claude Code and Codex: folders holding a SKILL.md, read from
// each agent's skills folders into one list for the view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"

namespace ondrel::plugins {

// No skills folder is read further once the list holds this many.
inline constexpr size_t kSkillCap = 600;
// SKILL.md is read whole, but no larger than this.
inline constexpr size_t kSkillFileLimit = size_t{1} << 20;

using PluginState = std::optional<std::pair<std::string, bool>>;

std::optional<std::string> front_matter_value(const std::vector<std::string_view>& lines, std::string_view key);
std::optional<Json> read_skill(const std::filesystem::path& folder, std::string_view agent, std::string_view scope,
                               const PluginState& plugin);
void list_skills_in(const std::filesystem::path& skills_folder, std::string_view agent, std::string_view scope,
                    const PluginState& plugin, Json& list);

Json skills_list(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project,
                 const std::vector<ClaudePlugin>& plugins);

}  // namespace ondrel::plugins

// Copying a skill folder the person picked into a skills folder of Claude
// Code or Codex: plain files and folders only, bounded, made under a
// temporary name and renamed into place once complete.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"
#include "records/record.hpp"

namespace ondrel::plugins {

inline constexpr uint64_t kSkillCopyEntries = 2000;
inline constexpr uint64_t kSkillCopyBytes = 52'428'800;

// The skill's name and where it now lives, as the person reads it ("~/...").
struct SkillAdded {
  std::string name;
  std::string path;

  static constexpr std::string_view record_name = "SkillAdded";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &SkillAdded::name), required("path", &SkillAdded::path)};
  }
};

std::expected<SkillAdded, std::string> add_skill_folder(const ConfigPaths& paths,
                                                        const std::optional<std::filesystem::path>& cwd,
                                                        const std::string& agent, const std::string& scope,
                                                        const std::string& source);
// The same as JSON.
std::expected<Json, std::string> add_skill(const ConfigPaths& paths, const std::optional<std::filesystem::path>& cwd,
                                           const std::string& agent, const std::string& scope,
                                           const std::string& source);

}  // namespace ondrel::plugins

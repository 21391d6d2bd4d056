/*
 * Turns the SKILL.md files found under both agents' skills folders into JSON rows. skills_list
 * fixes the order of the folders, list_skills_in finds the skill folders in each, and read_skill
 * builds a row, taking name and description from the front matter through front_matter_value. The
 * rows gather in one list passed along by reference, and its size is also what stops the walk at
 * kSkillCap. A skill that can't be read is left out without an error.
 */
#include "features/plugins/skills.hpp"

#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace fs = std::filesystem;

namespace {

bool holds_skill_file(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "SKILL.md", ec);
}

// The sub-folders (links followed), sorted by bytes; none when unlistable.
std::vector<fs::path> sub_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // The entry's error has its own code, so a dangling link is skipped and the walk goes on; only
    // `ec`, set by opening or stepping, ends it.
    std::error_code kind;
    if (it->is_directory(kind)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

bool starts_blank_or_indented(std::string_view line) {
  return line.empty() || line[0] == ' ' || line[0] == '\t' || trim(line).empty();
}

}  // namespace

// The key must begin its line and be followed by a colon, so "names: x" does not answer "name".
// The first such line decides, and an empty value counts as none. When nothing, ">" or "|" follows
// the colon, the indented lines below are joined by spaces: "description: >", "  Reads", "  files"
// gives "Reads files".
std::optional<std::string> front_matter_value(const std::vector<std::string_view>& lines, std::string_view key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with(key)) continue;
    std::string_view after = trim_start(line.substr(key.size()));
    if (!after.starts_with(":")) continue;
    std::string_view rest = trim(after.substr(1));
    std::string value;
    if (!rest.empty() && rest[0] != '>' && rest[0] != '|') {
      size_t b = rest.find_first_not_of("\"'");
      size_t e = rest.find_last_not_of("\"'");
      if (b != std::string_view::npos) value = std::string(rest.substr(b, e - b + 1));
    } else {
      for (size_t k = i + 1; k < lines.size() && starts_blank_or_indented(lines[k]); ++k) {
        std::string_view part = trim(lines[k]);
        if (part.empty()) continue;
        if (!value.empty()) value += ' ';
        value += part;
      }
    }
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<Json> read_skill(const fs::path& folder, std::string_view agent, std::string_view scope,
                               const PluginState& plugin) {
  auto text = read_file(folder / "SKILL.md", kSkillFileLimit);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // These are views into `text`, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string_view> front;
  // Front matter counts only when "---" is the very first line; otherwise `front` stays empty and
  // the folder's name stands in.
  if (!lines.empty() && trim(lines[0]) == "---")
    for (size_t i = 1; i < lines.size() && trim(lines[i]) != "---"; ++i) front.push_back(lines[i]);
  std::string name = front_matter_value(front, "name").value_or(utf8_lossy(folder.filename().native()));
  std::string description = front_matter_value(front, "description").value_or("");
  size_t count = 0;
  for (size_t i = 0; i < description.size();) {
    next_code_point(description, i);
    ++count;
  }
  // The ellipsis takes one place: 280 code points stay whole, while 281 become 279 and the
  // ellipsis.
  if (count > 280) description = first_chars(description, 279) + "\u2026";
  return Json{{"name", name},
              {"description", description},
              {"agent", agent},
              {"scope", scope},
              {"plugin", plugin ? Json(plugin->first) : Json(nullptr)},
              {"enabled", plugin ? plugin->second : true},
              {"path", tilde_display(folder)}};
}

void list_skills_in(const fs::path& skills_folder, std::string_view agent, std::string_view scope,
                    const PluginState& plugin, Json& list) {
  for (const auto& entry : sub_folders(skills_folder)) {
    if (list.size() >= kSkillCap) return;
    if (holds_skill_file(entry)) {
      if (auto s = read_skill(entry, agent, scope, plugin)) list.push_back(std::move(*s));
      // A skill's own sub-folders are not searched; only a folder without SKILL.md is opened, and
      // just one level deeper.
      continue;
    }
    for (const auto& inner : sub_folders(entry))
      if (holds_skill_file(inner))
        if (auto s = read_skill(inner, agent, scope, plugin)) list.push_back(std::move(*s));
  }
}

Json skills_list(const ConfigPaths& paths, const std::optional<fs::path>& project,
                 const std::vector<ClaudePlugin>& plugins) {
  Json list = Json::array();
  fs::path home(paths.home);
  // Earlier folders fill the list first, so they win when the cap is reached.
  list_skills_in(paths.claude_dir / "skills", "claude", "user", {}, list);
  if (project) list_skills_in(*project / ".claude" / "skills", "claude", "project", {}, list);
  for (const auto& p : plugins)
    list_skills_in(fs::path(p.install_path) / "skills", "claude", "plugin", std::pair(p.name, p.enabled), list);
  list_skills_in(home / ".codex" / "skills", "codex", "user", {}, list);
  list_skills_in(home / ".agents" / "skills", "codex", "user", {}, list);
  if (project) list_skills_in(*project / ".agents" / "skills", "codex", "project", {}, list);
  return list;
}

}  // namespace ondrel::plugins

// Codex's ~/.codex/config.toml: its servers read by a lenient scan of the text,
// and the edits made line by line, so comments, blank lines and the order
// of everything the change does not touch stay as the person wrote them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/plugins/edit.hpp"
#include "features/plugins/server_definition.hpp"

namespace ondrel::plugins {

struct CodexServer {
  std::string name;
  ServerSpec spec;
  bool enabled = true;
  bool editable = false;  // written as its own [mcp_servers.<name>] table
};

// The servers in the order written, or none when the text is not TOML.
std::optional<std::vector<CodexServer>> read_codex_servers(std::string_view text);

std::string toml_key(std::string_view name);
std::string toml_basic_string(std::string_view text);
std::string render_codex_table(std::string_view name, const ServerSpec& spec);

EditStep codex_add_step(const std::filesystem::path& file, std::string table_text, std::string name);
EditStep codex_set_enabled_step(const std::filesystem::path& file, std::string name, bool on);
EditStep codex_remove_step(const std::filesystem::path& file, std::string name);

std::string codex_inline_text(std::string_view name);

}  // namespace ondrel::plugins

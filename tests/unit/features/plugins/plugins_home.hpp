// A person's home with real-shaped settings files for every agent program's
// places, a project with its own files, and the application's data folder.
#pragma once

#include <filesystem>
#include <string>

#include "features/plugins/config.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

struct PluginsHome {
  Sandbox box;
  std::filesystem::path home = box.mkdir("home");
  std::filesystem::path project = box.mkdir("home/proj");
  std::filesystem::path data = box.mkdir("data");

  PluginsHome() {
    box.set_env("HOME", home.string());
    box.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  }
  plugins::ConfigPaths paths() const { return plugins::claude_config_paths(data); }
  std::filesystem::path write(std::string_view rel, std::string_view text) const { return box.write(rel, text); }
  std::string read(std::string_view rel) const { return box.read(rel); }
  // Makes the project one of the person's projects.
  void add_project() const {
    write("data/workspace.json", "{\"projects\": [{\"root\": \"" + project.string() + "\"}]}");
  }
  // Claude Code has opened the project.
  void claude_opened_project(std::string_view extra = "") const {
    write("home/.claude.json", "{\n  \"mcpServers\": {},\n  \"projects\": {\n    \"" + project.string() + "\": {" +
                                   std::string(extra) + "}\n  }\n}\n");
  }
};

}  // namespace ondrel::testing

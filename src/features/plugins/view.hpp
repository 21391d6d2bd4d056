// The one read of the manager: every server row, the skills, the files that
// do not read and the agents, built afresh on every call.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"
#include "features/plugins/rows.hpp"
#include "records/record.hpp"

namespace ondrel::plugins {

// One configured server, secrets masked; `test` is its last result as
// tests.json keeps it (null when never tested).
struct PluginServerRow {
  // The text fields are plain strings with no mark for a missing value, so an unset one is just
  // empty.
  std::string agent;
  std::string scope;
  std::string name;
  std::string file;
  std::string transport;
  std::string command;
  // Unlike env and headers, which hold MaskedPair, these are plain text: whatever must be masked
  // in them has to be masked before the row is filled.
  std::vector<std::string> args;
  std::string url;
  std::vector<MaskedPair> env;
  std::vector<MaskedPair> headers;
  // Both switches start false, so a row made in code and not filled in shows as off and not
  // editable.
  bool enabled = false;
  bool editable = false;
  std::optional<std::string> lock;  // why it has no switch here
  std::optional<std::string> plugin;
  std::optional<std::vector<std::string>> roles;
  // Held as raw Json, so this record does not describe or check what is inside a test result.
  Json test;

  static constexpr std::string_view record_name = "PluginServerRow";
  // Equals the number of entries in fields(), sixteen here; the other records of this header keep
  // the same match, so a new field changes both.
  static constexpr std::size_t array_min = 16;
  static constexpr auto fields() {
    using M = PluginServerRow;
    // Rows reach this list as Json made by server_row, so each key has to be spelled as that
    // builder writes it. The keys of `lock`, `plugin` and `roles` are listed as required although
    // their values may be none.
    return std::tuple{required("agent", &M::agent),
                      required("scope", &M::scope),
                      required("name", &M::name),
                      required("file", &M::file),
                      required("transport", &M::transport),
                      required("command", &M::command),
                      required("args", &M::args),
                      required("url", &M::url),
                      required("env", &M::env),
                      required("headers", &M::headers),
                      required("enabled", &M::enabled),
                      required("editable", &M::editable),
                      required("lock", &M::lock),
                      required("plugin", &M::plugin),
                      required("roles", &M::roles),
                      required("test", &M::test)};
  }
};

// One skill of the list that skills_list builds; that list is read back through fields(), so the
// keys here and there have to agree.
struct PluginSkill {
  std::string name;
  std::string description;
  std::string agent;
  std::string scope;
  std::optional<std::string> plugin;
  // Starts true, the opposite of a server row's `enabled`.
  bool enabled = true;
  std::string path;

  static constexpr std::string_view record_name = "PluginSkill";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using M = PluginSkill;
    return std::tuple{required("name", &M::name),     required("description", &M::description),
                      required("agent", &M::agent),   required("scope", &M::scope),
                      required("plugin", &M::plugin), required("enabled", &M::enabled),
                      required("path", &M::path)};
  }
};

// A configuration file that does not read, and why.
struct PluginProblem {
  std::string agent;
  std::string scope;
  std::string file;
  std::string reason;

  static constexpr std::string_view record_name = "PluginProblem";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using M = PluginProblem;
    return std::tuple{required("agent", &M::agent), required("scope", &M::scope), required("file", &M::file),
                      required("reason", &M::reason)};
  }
};

// An agent program, whether it is on this computer, and the scopes offered.
struct PluginAgent {
  std::string id;
  bool present = false;
  std::vector<std::string> scopes;

  static constexpr std::string_view record_name = "PluginAgent";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("id", &PluginAgent::id), required("present", &PluginAgent::present),
                      required("scopes", &PluginAgent::scopes)};
  }
};

// The typed form of what plugins_view returns. That function writes the same four keys by hand, so
// a key renamed or added on one side must follow on the other, or plugins_view_answer no longer
// reads the document.
struct PluginsView {
  std::vector<PluginServerRow> servers;
  std::vector<PluginSkill> skills;
  std::vector<PluginProblem> problems;
  std::vector<PluginAgent> agents;

  static constexpr std::string_view record_name = "PluginsView";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using M = PluginsView;
    return std::tuple{required("servers", &M::servers), required("skills", &M::skills),
                      required("problems", &M::problems), required("agents", &M::agents)};
  }
};

// More than a read: it calls settle_pending before it gathers anything. `project` may be none and
// is handed on as it is to the server, skill and agent readers.
Json plugins_view(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project);
// The same as its record.
std::expected<PluginsView, std::string> plugins_view_answer(const ConfigPaths& paths,
                                                            const std::optional<std::filesystem::path>& project);

}  // namespace ondrel::plugins

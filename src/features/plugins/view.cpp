/*
 * Builds the manager's whole answer in one pass and can hand it on as a typed record. Pending
 * records are settled first, then the servers are read, those waiting for removal are dropped, and
 * each one left is joined with the stored test results. The Json document is the source; the typed
 * answer is only that document read back through PluginsView.
 */
#include "features/plugins/view.hpp"

#include <unordered_set>

#include "features/plugins/manage.hpp"
#include "features/plugins/records.hpp"
#include "features/plugins/rows.hpp"
#include "features/plugins/servers.hpp"
#include "features/plugins/skills.hpp"

namespace ondrel::plugins {

Json plugins_view(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project) {
  // Runs before pending.json is read, so the keys gathered below are those left after settling.
  settle_pending(paths, false);
  std::unordered_set<std::string> pending;
  for (const auto& rec : read_record_list(paths.records_dir / "pending.json"))
    if (rec.is_object())
      if (auto k = rec.find("key"); k != rec.end() && k->is_string()) pending.insert(k->get<std::string>());
  auto read = read_mcp_servers(paths, project, true);
  auto tests = read_record_list(paths.records_dir / "tests.json");
  Json servers = Json::array();
  for (const auto& s : read.servers)
    if (not_pending_removal(s, project, pending)) servers.push_back(server_row(s, project, tests));
  return Json{{"servers", std::move(servers)},
              {"skills", skills_list(paths, project, read_claude_plugins(paths.claude_dir))},
              {"problems", std::move(read.problems)},
              {"agents", agents_list(paths, project)}};
}

std::expected<PluginsView, std::string> plugins_view_answer(const ConfigPaths& paths,
                                                            const std::optional<std::filesystem::path>& project) {
  // A document that does not fit the record comes back as the error text.
  return read_record<PluginsView>(plugins_view(paths, project));
}

}  // namespace ondrel::plugins

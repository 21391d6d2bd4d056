/*
 * Turns a cloud status that names a connected cloud and a project vault into a stored link between
 * the two. record_vault_cloud_proof reads the status, lets proven_vault judge it, and saves only
 * what passed.
 */
#include "features/cloud/vault_proof.hpp"

#include "base/text.hpp"
#include "features/cloud/status_view.hpp"
#include "features/cloud/vault_store.hpp"

namespace ondrel {

std::optional<std::string> proven_vault(const Json& s, const std::optional<std::string>& expected_vault) {
  if (!s.is_object()) return std::nullopt;
  // A missing member reads as null, so only a literal JSON true passes; 1 or "true" does not.
  if (s.value("ok", Json()) != Json(true) || s.value("connected", Json()) != Json(true)) return std::nullopt;
  Json cloud = s.value("cloud", Json());
  if (!cloud.is_string() || cloud.get<std::string>().empty()) return std::nullopt;
  auto project = s.find("project");
  if (project == s.end() || !project->is_object()) return std::nullopt;
  std::string vault;
  // "foreign" counts only when "vault" is not a text; an empty "vault" proves nothing even beside
  // a filled "foreign".
  if (auto v = project->find("vault"); v != project->end() && v->is_string()) vault = v->get<std::string>();
  else if (auto f = project->find("foreign"); f != project->end() && f->is_string()) vault = f->get<std::string>();
  if (vault.empty()) return std::nullopt;
  if (expected_vault && !text::iequals_ascii(text::trim(*expected_vault), vault)) return std::nullopt;
  return vault;
}

bool record_vault_cloud_proof(HostFileService& host_files, const std::optional<std::string>& host,
                              const std::string& cwd, const std::optional<std::string>& expected_vault) {
  Json status = cloud_status_body(host_files, host, cwd, true);
  auto vault = proven_vault(status, expected_vault);
  if (!vault) return false;
  // "cloud" is a non-empty text here, since proven_vault returned a vault.
  save_vault_cloud_proof(*vault, status["cloud"].get<std::string>());
  drop_cloud_status_cache();
  return true;
}

}  // namespace ondrel

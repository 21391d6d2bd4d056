#include "features/orchestrator/queen_vault.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/cloud/status_view.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// The link file is small; a larger one is not read (it then names no vault).
constexpr size_t kLinkFileCap = 256 * 1024;

std::optional<std::string> linked_vault(const fs::path& folder) {
  auto text = read_file(folder / ".ondrel-cloud.json", kLinkFileCap);
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  if (auto v = doc.find("vault"); v != doc.end() && v->is_string()) return v->get<std::string>();
  const Json::json_pointer ns("/repo/ns"), name("/repo/name");
  if (doc.contains(ns) && doc.at(ns).is_string() && doc.contains(name) && doc.at(name).is_string())
    return doc.at(ns).get<std::string>() + "/" + doc.at(name).get<std::string>();
  return std::nullopt;
}

bool has_identity(const fs::path& folder) {
  struct stat st{};
  if (::stat((folder / ".ondrel-id").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  // A link to nothing is neither a folder nor a worktree file.
  return ::stat((folder / ".git").c_str(), &st) == 0;
}

}  // namespace

QueenVaultState queen_vault_of(const fs::path& folder, const Json& status) {
  auto of = [&](const char* key) {
    auto it = status.is_object() ? status.find(key) : status.end();
    return status.is_object() && it != status.end() ? *it : Json(nullptr);
  };
  QueenVaultState out;
  out.ok = of("ok");
  out.error = of("error");
  out.connected = of("connected");
  out.workspace = of("workspace");
  out.plan = of("plan");
  out.last_contact = of("last_contact");
  out.project = of("project");
  out.capture = of("capture");
  out.linked = linked_vault(folder);
  out.identity = has_identity(folder);
  out.folder = text::utf8_lossy(folder.string());
  return out;
}

Json queen_vault_state_of(const fs::path& folder, const Json& status) {
  return write_record(queen_vault_of(folder, status));
}

QueenVaultState queen_vault(const fs::path& folder, bool force) {
  return queen_vault_of(folder, cloud_status_view(text::utf8_lossy(folder.string()), force));
}

std::optional<std::string> queen_link_hint(std::string_view team, bool powershell) {
  if (team.empty() || team.size() > 64) return std::nullopt;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(team[0])) return std::nullopt;
  for (char c : team)
    if (!lower_or_digit(c) && c != '_' && c != '-') return std::nullopt;
  const std::string link = "ondrel cloud link " + std::string(team) + "/queen";
  const std::string connect = "ondrel cloud connect --yes";
  return powershell ? link + "; if ($?) { " + connect + " }" : link + " && " + connect;
}

}  // namespace ondrel

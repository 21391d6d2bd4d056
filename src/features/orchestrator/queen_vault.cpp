#include "features/orchestrator/queen_vault.hpp"

#include <sys/stat.h>

#include <charconv>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/orchestrator/decimal.hpp"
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
  return ::lstat((folder / ".git").c_str(), &st) == 0;
}


std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<uint64_t> count_named(std::string_view head, std::string_view word) {
  const std::string ending = " " + std::string(word);
  for (auto piece : split(head, ',')) {
    std::string_view p = text::trim(piece);
    if (p.ends_with(ending)) p = text::trim(p.substr(0, p.size() - ending.size()));
    if (auto n = read_decimal_u64(p)) return n;
  }
  return std::nullopt;
}

}  // namespace

Json queen_vault_state_of(const fs::path& folder, const Json& status) {
  Json out = Json::object();
  for (const char* key : {"ok", "error", "connected", "workspace", "plan", "last_contact", "project", "capture"}) {
    auto it = status.is_object() ? status.find(key) : status.end();
    out[key] = status.is_object() && it != status.end() ? *it : Json(nullptr);
  }
  auto linked = linked_vault(folder);
  out["linked"] = linked ? Json(*linked) : Json(nullptr);
  out["identity"] = has_identity(folder);
  out["folder"] = text::utf8_lossy(folder.string());
  return out;
}

Json queen_vault_state(const fs::path& folder, bool force) {
  return queen_vault_state_of(folder, cloud_status_view(text::utf8_lossy(folder.string()), force));
}

std::optional<Json> vault_capture_summary(std::string_view text) {
  if (size_t colon = text.find(": "); colon != std::string_view::npos &&
                                      text.substr(0, colon).find(' ') == std::string_view::npos)
    text = text.substr(colon + 2);
  std::string_view head = text, rejected;
  constexpr std::string_view kRejected = ", rejected: ";
  if (size_t at = text.find(kRejected); at != std::string_view::npos) {
    head = text.substr(0, at);
    rejected = text.substr(at + kRejected.size());
  }
  auto considered = count_named(head, "considered");
  auto captured = count_named(head, "captured");
  if (!considered || !captured) return std::nullopt;
  Json reasons = Json::object();
  if (!rejected.empty()) {
    for (auto raw : split(rejected, ',')) {
      std::string_view item = text::trim(raw);
      if (item.empty()) continue;
      size_t space = item.rfind(' ');
      if (space == std::string_view::npos) continue;
      auto n = read_decimal_u64(item.substr(space + 1));
      if (!n) continue;
      reasons[std::string(item.substr(0, space))] = *n;
    }
  }
  Json out = Json::object();
  out["considered"] = *considered;
  out["captured"] = *captured;
  out["rejected"] = std::move(reasons);
  return out;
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

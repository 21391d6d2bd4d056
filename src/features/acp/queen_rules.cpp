#include "features/acp/queen_rules.hpp"

#include <filesystem>
#include <mutex>

#include "base/process.hpp"

namespace ondrel::acp {

namespace fs = std::filesystem;

namespace {

std::mutex g_queen_mu;
QueenRules g_queen;

std::string lower_name(const std::string& name) {
  std::string out = process::utf8_lossy(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

QueenRules queen_rules() {
  std::lock_guard lk(g_queen_mu);
  return g_queen;
}

void set_queen_rules(QueenRules rules) {
  std::lock_guard lk(g_queen_mu);
  g_queen = std::move(rules);
}

std::string resolve_path(const std::string& base, const std::string& path) {
  fs::path joined = fs::path(base) / fs::path(path);
  fs::path normal;
  for (const auto& part : joined) {
    std::string p = part.string();
    if (p == "." || p.empty()) continue;
    if (p == "..") {
      if (normal.has_relative_path()) normal = normal.parent_path();
      continue;
    }
    normal /= part;
  }
  if (normal.empty()) normal = joined.is_absolute() ? fs::path("/") : fs::path(".");
  std::vector<fs::path> parts(normal.begin(), normal.end());
  for (size_t n = parts.size(); n > 0; --n) {
    fs::path lead;
    for (size_t i = 0; i < n; ++i) lead /= parts[i];
    std::error_code ec;
    fs::path canon = fs::canonical(lead, ec);
    if (ec) continue;
    for (size_t i = n; i < parts.size(); ++i) canon /= parts[i];
    return canon.string();
  }
  return normal.string();
}

std::string checked_write_path(const std::string& folder, const std::string& path) {
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) base = resolve_path("/", folder);
  return resolve_path(base.string(), path);
}

std::optional<std::string> queen_command_refusal(const std::string& ws_session, const std::vector<std::string>& words) {
  auto rules = queen_rules();
  if (!rules.command_check) return std::nullopt;
  return rules.command_check(ws_session, words);
}

std::optional<std::string> queen_write_check(const std::string& ws_session, const std::string& folder,
                                             const std::string& path) {
  auto rules = queen_rules();
  if (!rules.is_queen || !rules.is_queen(ws_session)) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) base = resolve_path("/", folder);
  fs::path target = checked_write_path(folder, path);
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t)
    if (t == target.end() || *b != *t) return std::nullopt;
  std::vector<std::string> below;
  for (; t != target.end(); ++t)
    if (!t->empty()) below.push_back(t->string());
  static const char* kIdentity[] = {"go.mod",       "cargo.toml",     ".ondrel-id",
                                    "package.json", "pyproject.toml", ".ondrel-cloud.json"};
  bool refuse = false;
  for (const auto& c : below) refuse = refuse || lower_name(c) == ".git";
  if (below.size() == 1)
    for (const char* name : kIdentity) refuse = refuse || lower_name(below[0]) == name;
  if (!refuse) return std::nullopt;
  std::string written;
  for (const auto& c : below) written += (written.empty() ? "" : "/") + c;
  return "Not in the Rovur's folder: " + written + " would give it a project identity (her memory stays private).";
}

}  // namespace ondrel::acp

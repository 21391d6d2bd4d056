#include "features/remote_move/secrets.hpp"

#include <array>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace ondrel::move {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find('/', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

constexpr std::array<std::string_view, 20> kCredentialFiles = {
    "id_rsa",       "id_dsa",         "id_ecdsa",        "id_ed25519",       ".npmrc",
    ".netrc",       ".pypirc",        "shadow",          ".htpasswd",        "master.key",
    "known_hosts",  "credentials",    "secrets.yml",     "secrets.yaml",     "secrets.json",
    "keystore.jks", "truststore.jks", "authorized_keys", "credentials.json", ".dockerconfigjson"};

}  // namespace

bool looks_like_secret(std::string_view path) {
  const std::string low = lower(path);
  auto parts = components(low);
  // A folder listed by git ends in "/": its name is the piece before it.
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  for (auto p : parts)
    if (p == ".ssh" || p == ".aws" || p == ".gnupg") return true;
  const std::string_view name = parts.back();
  if (name == ".env") return true;
  if (name.starts_with(".env.")) {
    for (std::string_view ok : {".example", ".sample", ".template", ".dist", ".defaults"})
      if (name.ends_with(ok)) return false;
    return true;
  }
  for (auto f : kCredentialFiles)
    if (name == f) return true;
  if (name.starts_with("id_") && name.find('.') == std::string_view::npos) return true;
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (name.starts_with("service-account") && (ext == "json" || ext == "key")) return true;
  return ext == "pem" || ext == "key" || ext == "p12" || ext == "pfx" || ext == "kdbx";
}

std::expected<std::vector<std::string>, std::string> list_unpushed_files(const SideRunner& run,
                                                                         std::string_view side_name,
                                                                         std::string_view top, std::string_view head,
                                                                         const std::optional<std::string>& other_head) {
  std::string other;
  if (other_head) other = "$(git rev-parse -q --verify " + q(*other_head) + "^{commit} 2>/dev/null)";
  const std::string script = "cd " + q(top) +
                             " && git -c core.quotepath=off log -z --format= --name-only --no-renames "
                             "--diff-filter=d -c " +
                             q(head) + " --not --remotes " + other + " --";
  auto r = TRY(run(script, std::nullopt, seconds(kStateRead)));
  if (!r.ok)
    return std::unexpected(std::string(side_name) + "'s unpushed commits could not be read (" + first_line_of(r.err) +
                           ")");
  std::vector<std::string> names;
  for (auto& piece : split_nul(r.out)) {
    std::string_view t = piece;
    while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    if (!t.empty()) names.emplace_back(t);
  }
  sort_unique(names);
  return names;
}

std::vector<std::string> secret_looking(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (looks_like_secret(p)) out.push_back(p);
  return out;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace ondrel::move

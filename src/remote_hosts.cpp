/*
 * Reads the host registry from its JSON file, turns it back into JSON and collects aliases from
 * the SSH configuration. Reading the registry is all or nothing: one value of the wrong kind
 * rejects the whole document and the defaults stay. The pool is normalised in either case. The
 * command at the end joins both results and keeps nothing between calls, so each call reads the
 * files again.
 */
#include "remote_hosts.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "platform/file_text.hpp"

namespace ondrel {

namespace {

constexpr uintmax_t kSshConfigMax = 1024 * 1024;

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

// A missing key keeps the default of `HostPool`, but a value of the wrong type rejects the pool
// and, through `read_registry`, the whole registry.
std::optional<HostPool> read_pool(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  HostPool p;
  if (auto it = j.find("on"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.on = it->get<bool>();
  }
  if (auto it = j.find("slots"); it != j.end()) {
    auto v = json::read_as<uint8_t>(*it);
    if (!v) return std::nullopt;
    p.slots = *v;
  }
  if (auto it = j.find("folders"); it != j.end()) {
    auto v = json::read_as<std::vector<std::string>>(*it);
    if (!v) return std::nullopt;
    p.folders = std::move(*v);
  }
  return p;
}

// "hosts" and "default" must be present; the other keys may be missing. A single bad host entry
// fails the whole read.
std::optional<HostRegistry> read_registry(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto hosts = j.find("hosts");
  auto def = j.find("default");
  if (hosts == j.end() || !hosts->is_array() || def == j.end() || !def->is_string()) return std::nullopt;
  HostRegistry r;
  r.default_host = def->get<std::string>();
  for (const auto& h : *hosts) {
    if (!h.is_object()) return std::nullopt;
    auto alias = h.find("alias");
    if (alias == h.end() || !alias->is_string()) return std::nullopt;
    Host host{alias->get<std::string>(), "", NoProxy::Mark};
    if (auto l = h.find("label"); l != h.end()) {
      if (!l->is_string()) return std::nullopt;
      host.label = l->get<std::string>();
    }
    if (auto np = h.find("no_proxy"); np != h.end()) {
      if (*np == "mark") host.no_proxy = NoProxy::Mark;
      else if (*np == "refuse") host.no_proxy = NoProxy::Refuse;
      else return std::nullopt;
    }
    r.hosts.push_back(std::move(host));
  }
  // A file without the key reads true; the default registry has false.
  r.queen_remote = true;
  if (auto q = j.find("queen_remote"); q != j.end()) {
    if (!q->is_boolean()) return std::nullopt;
    r.queen_remote = q->get<bool>();
  }
  if (auto m = j.find("mac_agents"); m != j.end()) {
    auto pool = read_pool(*m);
    if (!pool) return std::nullopt;
    r.mac_agents = std::move(*pool);
  }
  return r;
}

}  // namespace

bool is_valid_alias(std::string_view s) {
  // A leading hyphen is refused because a command line would take such a name for an option.
  if (s.empty() || s.size() > 128 || s.front() == '-') return false;
  // The loop variable is unsigned because `std::isalnum` is undefined for negative values, which
  // bytes above 0x7F could otherwise give.
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
  return true;
}

// Brings slots into 1 to 12 and keeps at most 16 folders in their first-seen order. Unusable
// folders are dropped silently and do not count towards the 16.
HostPool normalize_host_pool(HostPool pool) {
  if (pool.slots == 0) pool.slots = 1;
  if (pool.slots > 12) pool.slots = 12;
  std::vector<std::string> kept;
  for (const auto& raw : pool.folders) {
    if (kept.size() == 16) break;
    // Trimming comes before the checks, so " ~/b// " is kept as "~/b", "/a/" and "/a" count as
    // duplicates, and "/" becomes empty and is dropped.
    std::string f = trim(raw);
    while (!f.empty() && f.back() == '/') f.pop_back();
    if (f.empty() || f.size() > 1024) continue;
    bool abs = f.front() == '/' && f.size() >= 2;
    bool home = f.starts_with("~/") && f.size() >= 3;
    if (!abs && !home) continue;
    if (f.find('\n') != std::string::npos) continue;
    if (std::find(kept.begin(), kept.end(), f) != kept.end()) continue;
    kept.push_back(std::move(f));
  }
  pool.folders = std::move(kept);
  return pool;
}

HostRegistry load_remote_hosts(const std::filesystem::path& data_dir) {
  HostRegistry r;
  if (auto text = read_file_text(data_dir / "remote-hosts.json")) {
    if (auto doc = json::parse(*text)) {
      // `r` is replaced only after a complete read, so a failure halfway leaves no mixed registry.
      if (auto read = read_registry(*doc)) r = std::move(*read);
    }
  }
  r.mac_agents = normalize_host_pool(std::move(r.mac_agents));
  return r;
}

Json host_registry_json(const HostRegistry& r) {
  Json hosts = Json::array();
  for (const auto& h : r.hosts) {
    Json o{{"alias", h.alias}, {"label", h.label}};
    if (h.no_proxy == NoProxy::Refuse) o["no_proxy"] = "refuse";
    hosts.push_back(std::move(o));
  }
  // "queen_remote" is written even when false, because a missing key reads back as true.
  Json out{{"hosts", std::move(hosts)}, {"default", r.default_host}, {"queen_remote", r.queen_remote}};
  // A pool equal to the default is left out, since reading a document without the key gives that
  // same pool.
  if (!(r.mac_agents == HostPool{}))
    out["mac_agents"] = Json{{"on", r.mac_agents.on}, {"slots", r.mac_agents.slots}, {"folders", r.mac_agents.folders}};
  return out;
}

std::vector<std::string> ssh_config_aliases(const std::filesystem::path& home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  const auto path = home / ".ssh" / "config";
  struct stat st {};
  // The check for a regular file comes before reading, as opening a pipe could block. A file of
  // exactly 1 MiB is still accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > kSshConfigMax) return out;
  auto text = read_file_text(path);
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(trim(line));
    std::string key;
    if (!(words >> key)) continue;
    // "Host=name" is a valid form too.
    std::string rest;
    // For "Host=a b" the first word is "Host=a": it splits into key "Host" and rest "a", and the
    // word loop below adds "b".
    if (auto eq = key.find('='); eq != std::string::npos) {
      rest = key.substr(eq + 1);
      key.resize(eq);
    }
    // The length check keeps "HostName" out, which the four-character comparison alone would let
    // through.
    if (key.size() != 4 || strncasecmp(key.c_str(), "host", 4) != 0) continue;
    std::vector<std::string> names;
    if (!rest.empty()) names.push_back(rest);
    for (std::string w; words >> w;) {
      if (w.starts_with("#")) break;
      names.push_back(w);
    }
    for (auto& n : names) {
      // Handles "Host =a", which gives "a". In "Host = a" the lone "=" becomes empty and fails the
      // alias check.
      if (n.starts_with("=")) n.erase(0, 1);
      if (n.find_first_of("*?!") != std::string::npos || !is_valid_alias(n)) continue;
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

void register_remote_hosts_commands(Dispatcher& d) {
  d.sync("remote_hosts_load", {}, [](AppState& s) -> Answer {
    const char* home = std::getenv("HOME");
    // Without HOME the path is empty, which gives an empty alias list; the registry is still
    // returned.
    Json aliases = ssh_config_aliases(home ? home : "");
    return Json{{"registry", host_registry_json(load_remote_hosts(s.data_dir))}, {"aliases", std::move(aliases)}};
  });
}

}  // namespace ondrel

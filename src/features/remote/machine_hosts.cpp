#include "features/remote/machine_hosts.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "features/remote/ssh_config_hosts.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> ssh_config_host_names(std::string_view config) {
  std::vector<std::string> names;
  for (auto raw : lines_of(config)) {
    std::string_view line = text::trim(raw);
    if (line.size() < 5 || !text::iequals_ascii(line.substr(0, 4), "host")) continue;
    if (!is_blank(line[4]) && line[4] != '=') continue;
    std::string_view rest = line.substr(4);
    while (!rest.empty() && (is_blank(rest.front()) || rest.front() == '=')) rest.remove_prefix(1);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      size_t end = 0;
      while (end < rest.size() && !is_blank(rest[end])) ++end;
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
      if (word.empty() || word.find_first_of("*?!") != std::string_view::npos) continue;
      if (std::find(names.begin(), names.end(), word) == names.end()) names.emplace_back(word);
    }
  }
  return names;
}

std::vector<HostCandidate> machine_hosts(const std::string& home) {
  if (home.empty()) return {};
  std::vector<HostCandidate> out;
  for (auto& host : machine_ssh_hosts(home).hosts) out.push_back({std::move(host.alias)});
  return out;
}

}  // namespace ondrel

#include "features/remote/machine_hosts.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

constexpr size_t kConfigLimit = 1u << 20;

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
  std::string path = home + "/.ssh/config";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kConfigLimit)
    return {};
  auto bytes = read_file(path, kConfigLimit);
  if (!bytes) return {};
  std::vector<HostCandidate> out;
  for (auto& name : ssh_config_host_names(*bytes)) out.push_back({std::move(name)});
  return out;
}

}  // namespace ondrel

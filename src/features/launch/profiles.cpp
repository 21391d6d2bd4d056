#include "features/launch/profiles.hpp"

#include <map>
#include <mutex>

namespace ondrel {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<AgentDriver>, std::less<>> drivers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool claude_agent_flag(bool wanted) {
  if (!wanted) return false;
  auto row = agent_driver_lookup("claude");
  return row && row->attach.guide;
}

std::vector<std::string> expand_placeholder(const std::vector<std::string>& words, std::string_view placeholder,
                                            std::string_view value) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    std::string s;
    size_t at = 0;
    while (true) {
      size_t hit = w.find(placeholder, at);
      if (hit == std::string::npos || placeholder.empty()) break;
      s.append(w, at, hit - at).append(value);
      at = hit + placeholder.size();
    }
    s.append(w, at, std::string::npos);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> expand_model_placeholder(const std::vector<std::string>& words, std::string_view model) {
  return expand_placeholder(words, "{model}", model);
}

void register_agent_driver(std::shared_ptr<AgentDriver> driver) {
  if (!driver) return;
  std::string name = driver->name();
  std::lock_guard lk(registry().mu);
  registry().drivers[name] = std::move(driver);
}

std::expected<std::shared_ptr<AgentDriver>, std::string> find_agent_driver(std::string_view name) {
  std::lock_guard lk(registry().mu);
  auto it = registry().drivers.find(name);
  if (it == registry().drivers.end())
    return std::unexpected("The " + std::string(name) + " driver is not available in this build.");
  return it->second;
}

}  // namespace ondrel

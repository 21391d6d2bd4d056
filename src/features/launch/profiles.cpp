#include "features/launch/profiles.hpp"

#include "features/remote/shell_text.hpp"

namespace ondrel {

bool claude_agent_flag(bool wanted) {
  if (!wanted) return false;
  auto row = agent_driver_lookup("claude");
  return row && row->attach.guide;
}

std::optional<std::string> agent_login_command(std::string_view agent_id) {
  const AgentProgram* program = agent_program(agent_id);
  if (!program || program->sign_in.empty()) return std::nullopt;
  std::string line;
  for (const auto& w : quoted_words(program->sign_in)) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line;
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

}  // namespace ondrel

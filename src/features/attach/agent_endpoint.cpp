#include "features/attach/agent_endpoint.hpp"

#include <cctype>

#include "base/places.hpp"
#include "base/files.hpp"

namespace ondrel {

std::expected<std::string, std::string> agent_token(const std::filesystem::path& data) {
  auto path = data / "agent-token";
  if (auto r = read_file_bounded(path, 4096); r && *r) {
    std::string t = **r;
    auto b = t.find_first_not_of(" \t\r\n\v\f");
    auto e = t.find_last_not_of(" \t\r\n\v\f");
    t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    bool hex = t.size() >= 32;
    for (char c : t) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (hex) return t;
  }
  std::string token = new_random_token();
  if (auto w = write_file_atomic(path, token, {.mode = 0600}); !w) return std::unexpected(w.error());
  return token;
}

}  // namespace ondrel

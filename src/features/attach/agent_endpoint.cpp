#include "features/attach/agent_endpoint.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// A header value may hold no control character: it would end or bend the
// request line it is written into.
bool clean_header_value(std::string_view value) {
  size_t i = 0;
  while (i < value.size())
    if (text::is_control(text::next_code_point(value, i))) return false;
  return true;
}

bool header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

std::optional<Json> read_json(const std::filesystem::path& path, bool follow_link) {
  std::optional<std::string> text;
  if (follow_link) {
    if (auto r = read_file(path, 1 << 20)) text = std::move(*r);
  } else if (auto r = read_file_bounded(path, 1 << 20); r && *r) {
    text = std::move(**r);
  }
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::expected<std::string, Failure> agent_token(const std::filesystem::path& data) {
  auto path = data / "agent-token";
  if (auto r = read_file_bounded(path, 4096); r && *r) {
    std::string t(text::trim(**r));
    bool hex = t.size() >= 32;
    for (char c : t) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (hex) return t;
  }
  std::string token = new_random_token();
  TRY(write_file_atomic(path, token, {.mode = 0600}));
  return token;
}

std::expected<void, Failure> write_agent_endpoint(const std::filesystem::path& data, uint16_t port,
                                                  std::string_view agent_token) {
  Json doc{{"port", port}, {"path", "/agent/" + std::string(agent_token)}, {"pid", static_cast<int64_t>(::getpid())}};
  return write_file_atomic(data / "agent-endpoint.json", json::dump(doc), {.mode = 0600});
}

std::optional<std::string> cloud_lead_from_env() {
  auto v = text::env_text("ONDREL_CLOUD_LEAD");
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::optional<AgentEndpoint> read_agent_endpoint(const std::filesystem::path& data) {
  auto doc = read_json(data / "agent-endpoint.json", /*follow_link=*/false);
  if (!doc) return std::nullopt;
  // Whatever parsed is an endpoint: a port of 0 or an empty path fails at
  // the connection, as a stale file does.
  AgentEndpoint ep;
  if (doc->is_object()) {
    if (auto port = doc->find("port"); port != doc->end() && port->is_number_unsigned())
      ep.port = static_cast<uint16_t>(port->get<uint64_t>() & 0xFFFF);
    if (auto path = doc->find("path"); path != doc->end() && path->is_string()) ep.path = path->get<std::string>();
  }
  if (auto lead = cloud_lead_from_env()) {
    std::string value(text::trim(*lead));
    if (clean_header_value(value)) ep.headers.emplace_back("X-Cloud-Lead", std::move(value));
  }
  return ep;
}

std::optional<AgentEndpoint> read_agent_endpoint_config(const std::filesystem::path& mcp_config) {
  auto doc = read_json(mcp_config, /*follow_link=*/true);
  if (!doc) return std::nullopt;
  const Json* cloud = nullptr;
  if (doc->is_object() && doc->contains("mcpServers") && (*doc)["mcpServers"].is_object() &&
      (*doc)["mcpServers"].contains("cloud") && (*doc)["mcpServers"]["cloud"].is_object())
    cloud = &(*doc)["mcpServers"]["cloud"];
  if (!cloud || !cloud->contains("url") || !(*cloud)["url"].is_string()) return std::nullopt;
  std::string url = (*cloud)["url"].get<std::string>();
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.size() <= 16 || !url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, slash);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  AgentEndpoint ep;
  ep.port = static_cast<uint16_t>(port);
  ep.path = "/" + std::string(rest.substr(slash + 1));
  if (auto h = cloud->find("headers"); h != cloud->end() && h->is_object())
    for (const auto& [name, value] : h->items())
      if (value.is_string() && header_name(name) && clean_header_value(value.get_ref<const std::string&>()))
        ep.headers.emplace_back(name, value.get<std::string>());
  return ep;
}

}  // namespace ondrel

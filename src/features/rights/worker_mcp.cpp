#include "features/rights/worker_mcp.hpp"

#include <unistd.h>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/rights/checks.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

fs::path worker_mcp_path(const fs::path& data_dir, std::string_view session_id) {
  return data_dir / ("worker-mcp-" + std::string(session_id) + ".json");
}

std::expected<fs::path, Failure> write_worker_mcp_config(const fs::path& data_dir, std::string_view agent_token,
                                                         uint16_t port, std::string_view session_id,
                                                         const std::optional<std::string>& second_id) {
  if (auto bad = invalid_session_id_error(session_id)) return std::unexpected(*bad);
  caller_registry().equip_session(session_id, CallerKind::worker);
  if (second_id && !second_id->empty() && *second_id != session_id)
    caller_registry().register_worker_token(session_id, *second_id);

  Json server = Json::object();
  server["type"] = "http";
  server["url"] = "http://127.0.0.1:" + std::to_string(port) + "/agent/" + std::string(agent_token);
  server["headers"] = Json::object({{"X-WS-Session", std::string(session_id)}});
  Json doc = Json::object();
  doc["mcpServers"] = Json::object({{"cloud", std::move(server)}});

  const fs::path target = worker_mcp_path(data_dir, session_id);
  AtomicWriteOptions opts;
  opts.mode = 0600;
  // ".worker-mcp-<id>.json.tmp": the start-up sweep knows a leftover by it.
  opts.hidden_temp = true;
  TRY(write_file_atomic(target, doc.dump(2), opts));
  return target;
}

void remove_worker_mcp_config(const fs::path& data_dir, std::string_view session_id) {
  if (!is_session_id(session_id)) return;
  const fs::path target = worker_mcp_path(data_dir, session_id);
  ::unlink(target.c_str());
  ::unlink((target.parent_path() / ("." + target.filename().string() + ".tmp")).c_str());
  // The name earlier versions left behind.
  ::unlink((target.string() + ".tmp").c_str());
}

}  // namespace ondrel::rights

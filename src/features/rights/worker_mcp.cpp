#include "features/rights/worker_mcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/rights/checks.hpp"

namespace ondrel::rights {

namespace fs = std::filesystem;

fs::path worker_mcp_path(const fs::path& data_dir, std::string_view session_id) {
  return data_dir / ("worker-mcp-" + std::string(session_id) + ".json");
}

namespace {

// The name the configuration is written through: hidden, so that what a
// crash leaves behind is the name the start-up sweep removes.
fs::path worker_mcp_temp_path(const fs::path& data_dir, std::string_view session_id) {
  return data_dir / (".worker-mcp-" + std::string(session_id) + ".json.tmp");
}

// A link or file planted at the temporary name is removed rather than
// written through. The mode is set on the file itself, so the umask does
// not decide it. A step that fails leaves the temporary file as it is.
std::expected<void, Failure> write_through_temp(const fs::path& temp, const fs::path& target, std::string_view data) {
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int err = fd ? 0 : errno;
  for (size_t at = 0; !err && at < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else at += static_cast<size_t>(n);
  }
  if (!err && ::fchmod(fd.get(), 0600) != 0) err = errno;
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (fd && ::close(fd.release()) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (!err) return {};
  return std::unexpected(system_failure(err, std::strerror(err)));
}

}  // namespace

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
  TRY(write_through_temp(worker_mcp_temp_path(data_dir, session_id), target, doc.dump(2)));
  return target;
}

void remove_worker_mcp_config(const fs::path& data_dir, std::string_view session_id) {
  if (!is_session_id(session_id)) return;
  const fs::path target = worker_mcp_path(data_dir, session_id);
  ::unlink(target.c_str());
  ::unlink(worker_mcp_temp_path(data_dir, session_id).c_str());
}

}  // namespace ondrel::rights

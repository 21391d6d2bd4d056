#include "features/session_data/host_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/places.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel::session_data {

namespace fs = std::filesystem;

namespace {

// Bytes asked for in one read; a larger growth takes several.
constexpr uint64_t kChunk = 64u << 20;

struct Stamp {
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
};

std::optional<Stamp> read_stamp(const std::string& local) {
  auto text = read_file_text(local + ".stamp");
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Stamp s;
  s.size = j->value("size", uint64_t{0});
  s.mtime_ms = j->value("mtime_ms", uint64_t{0});
  return s;
}

std::optional<uint64_t> local_size(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// Reads [off, off + len) of the host file.
std::expected<std::string, std::string> read_range(const std::string& host, const std::string& path, uint64_t off,
                                                   uint64_t len) {
  std::string out;
  while (out.size() < len) {
    uint64_t want = std::min<uint64_t>(len - out.size(), kChunk);
    Json req{{"op", "read"}, {"path", path}, {"off", off + out.size()}, {"max", want}, {"partial", true}};
    auto reply = hostfs_call(host, req, {}, false);
    if (!reply) return std::unexpected(reply.error());
    if (reply->body.empty()) break;
    out += reply->body;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> mirror_into(const std::string& host, const std::string& path,
                                             const std::string& local) {
  StatRecord st = stat_path(host, path);
  if (!st.exists) {
    // An unreachable host is told apart from a missing file by a second ask.
    auto items = hostfs_read_items(host, {path});
    if (!items) return std::unexpected(items.error());
    return std::unexpected(std::string("missing"));
  }
  if (!st.file) return std::unexpected(std::string("not a file"));
  auto stamp = read_stamp(local);
  auto have = local_size(local);
  if (stamp && have && *have == stamp->size) {
    if (stamp->size == st.size && stamp->mtime_ms == st.mtime_ms) return {};
    if (st.size > stamp->size) {
      // Transcripts only grow: fetch the new bytes and append them.
      auto bytes = read_range(host, path, stamp->size, st.size - stamp->size);
      if (!bytes) return std::unexpected(bytes.error());
      UniqueFd fd(::open(local.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
      bool ok = static_cast<bool>(fd);
      size_t done = 0;
      while (ok && done < bytes->size()) {
        ssize_t n = ::write(fd.get(), bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
      }
      if (ok) {
        Json s{{"size", stamp->size + bytes->size()}, {"mtime_ms", st.mtime_ms}};
        if (write_file_atomic(local + ".stamp", s.dump())) return {};
      }
      std::error_code ec;
      fs::remove(local + ".stamp", ec);
      // Fall through to a whole copy.
    }
  }
  auto bytes = read_range(host, path, 0, st.size);
  if (!bytes) return std::unexpected(bytes.error());
  std::error_code ec;
  fs::create_directories(fs::path(local).parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = write_file_atomic(local, *bytes); !w) return std::unexpected(w.error());
  Json s{{"size", bytes->size()}, {"mtime_ms", st.mtime_ms}};
  if (auto w = write_file_atomic(local + ".stamp", s.dump()); !w) return std::unexpected(w.error());
  return {};
}

std::expected<std::string, std::string> mirror_host_file(const HostArg& host, const std::string& path) {
  if (!host) return path;
  const std::string data = remote_data_dir();
  if (data.empty()) return std::unexpected(std::string("The application's data folder is not set."));
  std::string name = path.substr(path.rfind('/') + 1);
  fs::path local = remote_files_dir(data) / host_cache_component(*host) / "mirror" /
                   (fnv1a64_hex(path) + "-" + cached_copy_name(name));
  auto r = mirror_into(*host, path, local.string());
  if (!r) return std::unexpected(r.error());
  return local.string();
}

std::optional<std::string> host_projects_dir(const std::string& host) {
  auto home = hostfs_session(host);
  if (!home || home->empty()) return std::nullopt;
  return join_path(*home, ".claude/projects");
}

namespace {

std::optional<fs::path> mirror_path(const std::string& host, const std::string& cwd, const std::string& id) {
  const std::string data = remote_data_dir();
  if (data.empty() || !is_valid_host_name(host) || !is_transcript_id(id) || id.size() > 64) return std::nullopt;
  return fs::path(data) / "remote" / host / "projects" / project_folder_name(cwd) / (id + ".jsonl");
}

}  // namespace

std::optional<std::string> host_transcript_mirror_path(const std::string& host, const std::string& cwd,
                                                       const std::string& id) {
  auto p = mirror_path(host, cwd, id);
  std::error_code ec;
  if (!p || !fs::exists(*p, ec)) return std::nullopt;
  return p->string();
}

std::expected<std::optional<std::string>, std::string> remote_read_file(const std::string& host,
                                                                        const std::string& cwd,
                                                                        const std::string& id) {
  if (!is_valid_host_name(host)) return std::unexpected(std::string("invalid host"));
  if (!is_transcript_id(id) || id.size() > 64) return std::optional<std::string>{};
  auto local = mirror_path(host, cwd, id);
  if (!local) return std::unexpected(std::string("The application's data folder is not set."));
  auto root = host_projects_dir(host);
  if (!root) return std::unexpected(std::string("host unreachable: ") + host);
  const std::string file = id + ".jsonl";
  std::string path = join_path(*root, project_folder_name(cwd) + "/" + file);
  if (!stat_path(host, path).exists) {
    // A session that moved folders: any folder directly under the root.
    auto entries = hostfs_list_dir(host, *root);
    if (!entries) {
      if (entries.error().starts_with("offline:")) return std::unexpected(entries.error());
      return std::optional<std::string>{};
    }
    std::vector<std::string> candidates;
    for (const auto& e : *entries)
      if (e.dir) candidates.push_back(join_path(*root, e.name + "/" + file));
    if (candidates.empty()) return std::optional<std::string>{};
    auto stats = stat_paths(host, candidates);
    std::optional<std::string> found;
    for (size_t i = 0; i < stats.size() && i < candidates.size(); ++i)
      if (stats[i].exists) {
        found = candidates[i];
        break;
      }
    if (!found) return std::optional<std::string>{};
    path = *found;
  }
  auto r = mirror_into(host, path, local->string());
  if (!r) {
    if (r.error() == "missing") return std::optional<std::string>{};
    return std::unexpected(r.error());
  }
  return std::optional<std::string>(local->string());
}

}  // namespace ondrel::session_data

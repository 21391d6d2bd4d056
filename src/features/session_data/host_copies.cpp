#include "features/session_data/host_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel::session_data {

namespace fs = std::filesystem;

namespace {

// Bytes asked for in one read; a larger growth takes several.
constexpr uint64_t kChunk = 32u << 20;

struct Stamp {
  uint64_t size = 0;  // the host file's offset up to which the copy holds it
  uint64_t mtime_ms = 0;
  uint64_t base = 0;  // the host file's offset at which the copy begins
};

std::optional<Stamp> read_stamp(const std::string& local) {
  auto text = read_file_text(local + ".stamp");
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Stamp s;
  s.size = j->value("size", uint64_t{0});
  s.mtime_ms = j->value("mtime_ms", uint64_t{0});
  s.base = j->value("base", uint64_t{0});
  if (s.base > s.size) return std::nullopt;
  return s;
}

std::expected<void, Failure> write_stamp(const std::string& local, const Stamp& s) {
  return write_file_atomic(local + ".stamp", Json{{"size", s.size}, {"mtime_ms", s.mtime_ms}, {"base", s.base}}.dump());
}

std::optional<uint64_t> local_size(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// Reads [off, off + len) of the host file.
std::expected<std::string, std::string> read_range(HostFileService& host_files, const std::string& host,
                                                   const std::string& path, uint64_t off, uint64_t len) {
  std::string out;
  while (out.size() < len) {
    uint64_t want = std::min<uint64_t>(len - out.size(), kChunk);
    Json req{{"op", "read"}, {"path", path}, {"off", off + out.size()}, {"max", want}, {"partial", true}};
    auto reply = TRY(sentence_only(hostfs_call(host_files, host, req, {}, false)));
    if (reply.body.empty()) break;
    out += reply.body;
  }
  return out;
}

}  // namespace

std::expected<void, Failure> mirror_into(HostFileService& host_files, const std::string& host, const std::string& path,
                                         const std::string& local) {
  StatRecord st = stat_path(host_files, host, path);
  if (!st.exists) {
    // An unreachable host is told apart from a missing file by a second ask.
    TRY(sentence_only(hostfs_read_items(host_files, host, {path})));
    return std::unexpected(Failure(ErrorCode::missing, "missing"));
  }
  if (!st.file) return std::unexpected(Failure(ErrorCode::not_a_file, "not a file"));
  auto stamp = read_stamp(local);
  auto have = local_size(local);
  if (stamp && have && *have == stamp->size - stamp->base) {
    if (stamp->size == st.size && stamp->mtime_ms == st.mtime_ms) return {};
    if (st.size > stamp->size) {
      // A grown file: fetch the new bytes and append them.
      auto bytes = TRY(read_range(host_files, host, path, stamp->size, st.size - stamp->size));
      UniqueFd fd(::open(local.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
      bool ok = static_cast<bool>(fd);
      size_t done = 0;
      while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
      }
      if (ok && write_stamp(local, {stamp->size + bytes.size(), st.mtime_ms, stamp->base})) return {};
      std::error_code ec;
      fs::remove(local + ".stamp", ec);
      // Fall through to a whole copy.
    }
  }
  auto bytes = TRY(read_range(host_files, host, path, 0, st.size));
  std::error_code ec;
  fs::create_directories(fs::path(local).parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  TRY(write_file_atomic(local, bytes));
  TRY(write_stamp(local, {bytes.size(), st.mtime_ms, 0}));
  return {};
}

std::expected<std::string, Failure> mirror_host_file(HostFileService& host_files, const HostArg& host,
                                                     const std::string& path) {
  if (!host) return path;
  const std::string data = remote_data_dir();
  if (data.empty()) return std::unexpected(std::string("The application's data folder is not set."));
  std::string name = path.substr(path.rfind('/') + 1);
  fs::path local = remote_files_dir(data) / host_cache_component(*host) / "mirror" /
                   (fnv1a64_hex(path) + "-" + cached_copy_name(name));
  TRY(mirror_into(host_files, *host, path, local.string()));
  return local.string();
}

namespace {

// Bytes asked for in one tail read.
constexpr uint64_t kTailChunk = 33554432;
// Bytes of the copy's end asked for again, to notice a host file that was
// rewritten rather than appended to.
constexpr uint64_t kTailOverlap = 64;

std::mutex g_tail_mu;

std::expected<void, Failure> write_copy(const std::string& copy, std::string_view bytes, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(copy.c_str(), flags, 0666));
  if (!fd) return std::unexpected(system_failure(errno, std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      return std::unexpected(system_failure(err, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string copy_tail(const std::string& copy, uint64_t from, uint64_t len) {
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return {};
  auto got = read_up_to(fd.get(), static_cast<size_t>(len));
  return got ? *got : std::string();
}

}  // namespace

std::string tail_root() {
  const std::string data = remote_data_dir();
  if (!data.empty()) return remote_files_dir(data).string();
  return (fs::temp_directory_path() / "reror-oradod-files").string();
}

std::string tail_copy_path(const std::string& host, const std::string& path) {
  return (fs::path(tail_root()) / host_cache_component(host) / "tail" / (fnv1a64_hex(path) + ".jsonl")).string();
}

std::expected<std::string, Failure> tail_host_file(HostFileService& host_files, const HostArg& host,
                                                   const std::string& path) {
  if (!host) return path;
  std::lock_guard lk(g_tail_mu);
  const std::string copy = tail_copy_path(*host, path);
  std::error_code ec;
  fs::create_directories(fs::path(copy).parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  uint64_t have = 0;
  struct stat st{};
  if (::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) have = static_cast<uint64_t>(st.st_size);
  const uint64_t overlap = std::min(have, kTailOverlap);
  auto ask = [&](uint64_t off) {
    return hostfs_call(host_files, *host,
                       Json{{"op", "read"}, {"path", path}, {"off", off}, {"max", kTailChunk}, {"partial", true}}, {},
                       false);
  };
  auto reply = ask(have - overlap);
  if (!reply) {
    // A host that is not reached: the last copy serves.
    struct stat cs{};
    if (reply.error().code == ErrorCode::not_connected && ::lstat(copy.c_str(), &cs) == 0 && S_ISREG(cs.st_mode))
      return copy;
    return std::unexpected(reply.error());
  }
  auto size_of = [](const HostfsReply& r) -> uint64_t {
    auto it = r.head.find("size");
    return it != r.head.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  uint64_t size = size_of(*reply);
  bool again = size < have;
  if (!again && overlap > 0) {
    // The bytes before the copy's end must be those the copy holds; else the
    // host file was rewritten and the copy would mix two files.
    std::string_view body = reply->body;
    again = body.size() < overlap || body.substr(0, overlap) != copy_tail(copy, have - overlap, overlap);
  }
  std::string_view bytes;
  if (again) {
    reply = ask(0);
    if (!reply) return std::unexpected(reply.error());
    bytes = reply->body;
  } else {
    bytes = std::string_view(reply->body).substr(std::min<size_t>(overlap, reply->body.size()));
  }
  TRY(write_copy(copy, bytes, !again));
  return copy;
}

std::optional<std::string> host_projects_dir(HostFileService& host_files, const std::string& host) {
  auto home = hostfs_session(host_files, host);
  if (!home || home->empty()) return std::nullopt;
  return join_path(*home, ".claude/projects");
}

namespace {

std::optional<fs::path> mirror_path(const std::string& host, const std::string& cwd, const std::string& id) {
  const std::string data = remote_data_dir();
  if (data.empty() || !is_valid_host_name(host) || !is_transcript_id(id) || id.size() > 64) return std::nullopt;
  return fs::path(data) / "remote" / host_cache_component(host) / "projects" / project_folder_name(cwd) /
         (id + ".jsonl");
}

}  // namespace

std::optional<std::string> host_transcript_mirror_path(const std::string& host, const std::string& cwd,
                                                       const std::string& id) {
  auto p = mirror_path(host, cwd, id);
  std::error_code ec;
  if (!p || !fs::exists(*p, ec)) return std::nullopt;
  return p->string();
}

namespace {

// Where a conversation's transcript was found, by host and id: a transcript
// found once is not searched for again while it is there.
std::mutex g_found_mu;
std::map<std::string, std::string> g_found;

// The transcript's path on the host: where it was found before, else in the
// project's own folder, else in any folder directly under the host's
// projects folder (a session that moved folders); none when there is no
// such file.
std::expected<std::optional<std::string>, std::string> find_host_transcript(HostFileService& host_files,
                                                                            const std::string& host,
                                                                            const std::string& cwd,
                                                                            const std::string& id) {
  const std::string key = host + '\x01' + id;
  std::optional<std::string> before;
  {
    std::lock_guard lk(g_found_mu);
    if (auto it = g_found.find(key); it != g_found.end()) before = it->second;
  }
  if (before && stat_path(host_files, host, *before).file) return before;
  auto found = [&](std::string path) -> std::expected<std::optional<std::string>, std::string> {
    std::lock_guard lk(g_found_mu);
    g_found[key] = path;
    return std::optional<std::string>(std::move(path));
  };
  auto root = host_projects_dir(host_files, host);
  if (!root) return std::unexpected("offline: " + host + " is not reachable");
  const std::string file = id + ".jsonl";
  std::string path = join_path(*root, project_folder_name(cwd) + "/" + file);
  if (stat_path(host_files, host, path).file) return found(std::move(path));
  // A listing that fails reads as an empty one.
  auto entries = hostfs_list_dir(host_files, host, *root);
  if (!entries) return std::optional<std::string>{};
  std::vector<std::string> candidates;
  for (const auto& e : *entries)
    if (e.dir) candidates.push_back(join_path(*root, e.name + "/" + file));
  if (candidates.empty()) return std::optional<std::string>{};
  auto stats = stat_paths(host_files, host, candidates);
  for (size_t i = 0; i < stats.size() && i < candidates.size(); ++i)
    if (stats[i].file) return found(std::move(candidates[i]));
  return std::optional<std::string>{};
}

}  // namespace

bool remote_transcript_exists(HostFileService& host_files, const std::string& host, const std::string& cwd,
                              const std::string& id) {
  if (!is_valid_host_name(host) || !is_transcript_id(id) || id.size() > 64) return false;
  auto found = find_host_transcript(host_files, host, cwd, id);
  return found && found->has_value();
}

namespace {

// One lock per mirror file: two readers of one mirror would append the same
// new bytes twice.
std::mutex& mirror_lock(const std::string& local) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(map_mu);
  auto& slot = locks[local];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool is_regular_file_here(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One fetch asks for at most this much; a first fetch of a larger file
// starts this far before its end.
constexpr uint64_t kMirrorFetchMax = 33554432;
constexpr uint64_t kMirrorTailMax = 16777216;

// The offset file's number: trimmed, a leading "+" allowed; 0 when missing
// or not a number.
uint64_t read_offset(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return 0;
  std::string_view v = text::trim(*text);
  if (v.starts_with('+')) v.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : 0;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> remote_read_file(HostFileService& host_files,
                                                                        const std::string& host, const std::string& cwd,
                                                                        const std::string& id) {
  if (!is_valid_host_name(host) || !is_transcript_id(id) || id.size() > 64)
    return std::unexpected(std::string("invalid host or session"));
  auto where = mirror_path(host, cwd, id);
  if (!where) return std::unexpected(std::string("The application's data folder is not set."));
  const std::string local = where->string();
  const std::string base_name = local.substr(0, local.size() - std::strlen(".jsonl"));
  const std::string off_file = base_name + ".off";
  const std::string marker = base_name + ".v3";
  std::error_code ec;
  fs::create_directories(where->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::lock_guard held(mirror_lock(local));

  uint64_t stored = read_offset(off_file);
  if (!fs::exists(local, ec) || !fs::exists(marker, ec)) {
    // A mirror of another make, or none yet: start over.
    fs::remove(local, ec);
    (void)write_copy(marker, "", false);
    stored = 0;
  }
  // A host that is not reached: the last mirrored state serves.
  auto failed = [&](std::string error) -> std::expected<std::optional<std::string>, std::string> {
    if (error.starts_with("offline:") && is_regular_file_here(local)) return std::optional<std::string>(local);
    return std::unexpected(std::move(error));
  };
  auto found = find_host_transcript(host_files, host, cwd, id);
  if (!found) return failed(found.error());
  if (!*found) return std::optional<std::string>{};
  const std::string& path = **found;

  const uint64_t size = stat_path(host_files, host, path).size;
  uint64_t start = stored <= size ? stored : 0;
  if (start == 0 && size > kMirrorTailMax) start = size - kMirrorTailMax;
  if (start == size && start == stored) return std::optional<std::string>(local);

  auto reply = hostfs_call(
      host_files, host,
      Json{{"op", "read"}, {"path", path}, {"off", start}, {"max", kMirrorFetchMax}, {"partial", true}}, {}, false);
  if (!reply) return failed(reply.error().sentence);
  std::string_view bytes = reply->body;
  uint64_t base = start;
  if (start != stored && start != 0) {
    // Inside the file: its first line is only partly there.
    size_t nl = bytes.find('\n');
    size_t dropped = nl == std::string_view::npos ? bytes.size() : nl + 1;
    bytes.remove_prefix(dropped);
    base += dropped;
  }
  // A line the agent is still writing is fetched again next time.
  size_t last = bytes.rfind('\n');
  bytes = bytes.substr(0, last == std::string_view::npos ? 0 : last + 1);
  if (auto w = write_copy(local, bytes, start == stored); !w) return std::unexpected(w.error().sentence);
  const uint64_t end = base + bytes.size();
  if (auto w = write_copy(off_file, std::to_string(end), false); !w) return std::unexpected(w.error().sentence);
  // The file grew or changed between the stat and the read: start over.
  auto have = fs::file_size(local, ec);
  if (end > size || (!ec && have > size)) {
    fs::remove(local, ec);
    fs::remove(off_file, ec);
  }
  return std::optional<std::string>(local);
}

}  // namespace ondrel::session_data

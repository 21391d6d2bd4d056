#include "features/hostfs/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/hostfs/bus_list_items.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/hostfs/service_state.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

const char kLocalOndrel[] = "local Ondrel is called by its own module";
const char kOndrelTooSlow[] = "ondrel did not answer in time";
const char kLocalForge[] = "local forge calls run in pipelines";
const char kLocalBus[] = "local bus reads run in bus";

uint64_t u64_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

bool bool_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The system's words for an error number, with its code beside them.
Failure errno_failure(int err) { return system_failure(err, std::strerror(err)); }

CommandResult command_result_from_reply(HostfsReply&& reply) {
  CommandResult r;
  r.out = std::move(reply.body);
  r.err = std::string(text::trim(text_member(reply.head, "stderr")));
  r.cut = reply.head.value("cut", Json()) == Json(true);
  auto code = reply.head.find("code");
  if (code != reply.head.end() && code->is_number_integer()) {
    int64_t c = code->get<int64_t>();
    r.code = c >= INT32_MIN && c <= INT32_MAX ? static_cast<int32_t>(c) : -1;
  }
  return r;
}

// The service stops the tool at 16 MiB of output; what came before is no
// answer, even when the tool had already exited well.
CommandResult ondrel_result_from_reply(HostfsReply&& reply) {
  CommandResult r = command_result_from_reply(std::move(reply));
  if (r.cut) {
    r.code = -1;
    r.err = "Ondrel wrote more than 16 MiB";
  }
  return r;
}

// ---- the host-file read cache

using ReadCache = std::map<std::pair<std::string, std::string>, HostfsCachedFile>;

std::optional<HostfsCachedFile> read_cache_find(HostfsState& st, const std::string& host, const std::string& path) {
  std::lock_guard lk(st.read_mu);
  auto it = st.read_cache.find({host, path});
  if (it == st.read_cache.end()) return std::nullopt;
  return it->second;
}

void read_cache_drop_locked(HostfsState& st, ReadCache::iterator it) {
  uint64_t len = it->second.bytes ? it->second.bytes->size() : 0;
  st.read_size -= std::min(st.read_size, len);
  st.read_cache.erase(it);
}

void read_cache_renew(HostfsState& st, const std::string& host, const std::string& path) {
  std::lock_guard lk(st.read_mu);
  auto it = st.read_cache.find({host, path});
  if (it != st.read_cache.end()) it->second.stamp = ++st.read_counter;
}

void read_cache_store(HostfsState& st, const std::string& host, const std::string& path, HostfsCachedFile file) {
  std::lock_guard lk(st.read_mu);
  if (auto it = st.read_cache.find({host, path}); it != st.read_cache.end()) read_cache_drop_locked(st, it);
  file.stamp = ++st.read_counter;
  st.read_size += file.bytes->size();
  st.read_cache[{host, path}] = std::move(file);
  while (st.read_size > kHostReadCacheMax && st.read_cache.size() > 1) {
    auto oldest = st.read_cache.begin();
    for (auto it = st.read_cache.begin(); it != st.read_cache.end(); ++it)
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    read_cache_drop_locked(st, oldest);
  }
}

std::expected<HostFileRead, Failure> read_local(const std::string& path, uint64_t cap) {
  StatRecord st = file_size_and_mtime(path);
  if (!st.file)
    return std::unexpected(st.exists ? Failure(ErrorCode::not_a_file, "not a file")
                                     : Failure(ErrorCode::missing, "missing"));
  if (st.size > cap) return HostFileRead{true, st, nullptr};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_failure(errno));
  UniqueFd owned(fd);
  auto bytes = std::make_shared<std::string>();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_failure(errno));
    if (n == 0) break;
    bytes->append(buf, static_cast<size_t>(n));
    // A file that grew past the cap since its size was looked at is too
    // large: the read stops there rather than taking all of it.
    if (bytes->size() > cap) return HostFileRead{true, st, nullptr};
  }
  return HostFileRead{false, st, std::move(bytes)};
}

std::expected<HostFileRead, Failure> read_host(HostFileService& files, const std::string& host, const std::string& path,
                                               uint64_t cap) {
  auto state = hostfs_state(files);
  auto cached = fresh_host_calls() ? std::nullopt : read_cache_find(*state, host, path);
  Json req = {{"op", "read"}, {"path", path}, {"max", cap}};
  if (cached) {
    req["if_size"] = cached->size;
    req["if_mtime"] = cached->mtime_ms;
  }
  auto reply = hostfs_call(files, host, req, {}, false);
  if (!reply) {
    if (cached && reply.error().code == ErrorCode::not_connected) {
      StatRecord st{path, cached->size, cached->mtime_ms, 0, true, false, true};
      return HostFileRead{false, st, cached->bytes};
    }
    forget_cached_file(files, host, path);
    return std::unexpected(reply.error());
  }
  const Json& head = reply->head;
  StatRecord st;
  st.size = u64_member(head, "size");
  st.mtime_ms = u64_member(head, "mtime_ms");
  auto real = head.find("real");
  st.real = real != head.end() && real->is_string() ? real->get<std::string>() : path;
  st.exists = st.file = true;
  if (cap < st.size || bool_member(head, "too_large")) return HostFileRead{true, st, nullptr};
  if (bool_member(head, "unchanged") && cached) {
    read_cache_renew(*state, host, path);
    return HostFileRead{false, st, cached->bytes};
  }
  auto bytes = std::make_shared<const std::string>(std::move(reply->body));
  read_cache_store(*state, host, path, HostfsCachedFile{bytes, st.size, st.mtime_ms, 0});
  return HostFileRead{false, st, std::move(bytes)};
}

std::vector<DirEntry> list_local(const fs::path& folder, std::error_code& ec) {
  std::vector<DirEntry> out;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat own{};
    if (::lstat(p.c_str(), &own) != 0) continue;
    DirEntry e;
    e.fs_name = p.filename().string();
    e.name = process::utf8_lossy(e.fs_name);
    e.size = static_cast<uint64_t>(own.st_size);
    e.mtime_ms = mtime_ms_of(own);
    e.link = S_ISLNK(own.st_mode);
    struct stat kind = own;
    bool readable = !e.link || ::stat(p.c_str(), &kind) == 0;
    e.dir = readable && S_ISDIR(kind.st_mode);
    e.file = readable && S_ISREG(kind.st_mode);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

StatRecord file_size_and_mtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  StatRecord r;
  r.exists = true;
  r.dir = S_ISDIR(st.st_mode);
  r.file = S_ISREG(st.st_mode);
  r.size = static_cast<uint64_t>(st.st_size);
  r.mtime_ms = mtime_ms_of(st);
  r.mode = st.st_mode & 07777;
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (!ec) r.real = canon.string();
  return r;
}

void forget_cached_file(HostFileService& files, const std::string& host, const std::string& path) {
  auto st = hostfs_state(files);
  std::lock_guard lk(st->read_mu);
  auto it = st->read_cache.find({host, path});
  if (it != st->read_cache.end()) read_cache_drop_locked(*st, it);
}

uint64_t host_read_cache_size(HostFileService& files) {
  auto st = hostfs_state(files);
  std::lock_guard lk(st->read_mu);
  return st->read_size;
}

StatRecord stat_record_from_json(const Json& item) {
  StatRecord r;
  if (!item.is_object()) return r;
  r.real = text_member(item, "real");
  r.size = u64_member(item, "size");
  r.mtime_ms = u64_member(item, "mtime_ms");
  uint64_t mode = u64_member(item, "mode");
  r.mode = mode <= UINT32_MAX ? static_cast<uint32_t>(mode) : 0;
  r.exists = bool_member(item, "exists");
  r.dir = bool_member(item, "dir");
  r.file = bool_member(item, "file");
  r.outside = !text_member(item, "refused").empty();
  return r;
}

DirEntry dir_entry_from_json(const Json& item) {
  DirEntry e;
  if (!item.is_object()) return e;
  e.name = text_member(item, "name");
  e.size = u64_member(item, "size");
  e.mtime_ms = u64_member(item, "mtime_ms");
  e.dir = bool_member(item, "dir");
  e.file = bool_member(item, "file");
  e.link = bool_member(item, "link");
  return e;
}

std::expected<std::vector<StatRecord>, Failure> hostfs_read_items(HostFileService& files, const HostArg& host,
                                                                  const std::vector<std::string>& paths) {
  std::vector<StatRecord> out;
  if (!host) {
    for (const auto& p : paths) out.push_back(file_size_and_mtime(p));
    return out;
  }
  // The service answers at most 5000 paths a request: longer lists go in
  // parts, and a part answered short is no answer.
  constexpr size_t kStatBatch = 5000;
  for (size_t from = 0; from < paths.size(); from += kStatBatch) {
    const size_t to = std::min(paths.size(), from + kStatBatch);
    std::vector<std::string> part(paths.begin() + static_cast<ptrdiff_t>(from),
                                  paths.begin() + static_cast<ptrdiff_t>(to));
    auto reply = TRY(hostfs_call(files, *host, Json{{"op", "stat"}, {"paths", part}}, {}, true));
    auto items = reply.head.find("items");
    if (items == reply.head.end() || !items->is_array() || items->size() != part.size())
      return std::unexpected(Failure("the host's file service answered too few paths"));
    for (const auto& item : *items) out.push_back(stat_record_from_json(item));
  }
  return out;
}

std::vector<StatRecord> stat_paths(HostFileService& files, const HostArg& host, const std::vector<std::string>& paths) {
  auto items = hostfs_read_items(files, host, paths);
  if (!items) return std::vector<StatRecord>(paths.size());
  return std::move(*items);
}

StatRecord stat_path(HostFileService& files, const HostArg& host, const std::string& path) {
  auto items = stat_paths(files, host, {path});
  return items.empty() ? StatRecord{} : items.back();
}

std::expected<std::vector<DirEntry>, Failure> hostfs_list_dir(HostFileService& files, const HostArg& host,
                                                              const std::string& folder, bool* cut) {
  if (cut) *cut = false;
  if (!host) {
    std::error_code ec;
    auto entries = list_local(folder, ec);
    if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
    return entries;
  }
  auto reply = TRY(hostfs_call(files, *host, Json{{"op", "list"}, {"path", folder}}, {}, true));
  std::vector<DirEntry> out;
  if (auto entries = reply.head.find("entries"); entries != reply.head.end() && entries->is_array())
    for (const auto& e : *entries) out.push_back(dir_entry_from_json(e));
  if (auto c = reply.head.find("cut"); cut && c != reply.head.end() && c->is_boolean()) *cut = c->get<bool>();
  return out;
}

std::expected<HostFileRead, Failure> read_file_with_cache(HostFileService& files, const HostArg& host,
                                                          const std::string& path, uint64_t cap) {
  if (!host) return read_local(path, cap);
  return read_host(files, *host, path, cap);
}

std::expected<SharedBytes, Failure> read_file_capped(HostFileService& files, const HostArg& host,
                                                     const std::string& path, uint64_t cap) {
  auto r = TRY(read_file_with_cache(files, host, path, cap));
  if (r.too_large) return std::unexpected(Failure(ErrorCode::too_large, "too large"));
  return r.bytes;
}

std::expected<void, Failure> remove_path_at(HostFileService& files, const HostArg& host, const std::string& path) {
  if (!host) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_failure(errno));
    return {};
  }
  TRY(hostfs_call(files, *host, Json{{"op", "remove"}, {"path", path}}, {}, false));
  forget_cached_file(files, *host, path);
  return {};
}

bool git_may_use_cache(const std::vector<std::string>& args, bool with_index) {
  if (with_index) return false;
  return args.empty() || (args[0] != "hash-object" && args[0] != "write-tree" && args[0] != "add");
}

std::expected<CommandResult, Failure> host_git(HostFileService& files, const HostArg& host, const std::string& folder,
                                               const std::vector<std::string>& args,
                                               const std::optional<std::string>& index_file) {
  if (!host) {
    auto cmd = process::Command::argv("git", args).in(folder);
    cmd.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_TERMINAL_PROMPT", "0");
    if (index_file) cmd.env("GIT_INDEX_FILE", *index_file);
    process::RunOptions opts;
    opts.input = std::string();
    opts.output_cap = kHostfsMaxBody;
    auto run = process::run(cmd, opts);
    if (!run) return std::unexpected(run.error().prefixed("git: "));
    CommandResult r;
    r.out = std::move(run->out);
    r.err = std::string(text::trim(process::utf8_lossy(run->err)));
    r.code = run->status.exited ? run->status.code : -1;
    // Cut output is no answer: told as the service tells a run it stopped.
    if (run->out_truncated) {
      r.cut = true;
      r.code = -1;
      r.err = "git wrote more than 160 MiB";
    }
    return r;
  }
  Json req = {{"op", "git"}, {"cwd", folder}, {"args", args}};
  if (index_file) req["env"] = Json{{"GIT_INDEX_FILE", *index_file}};
  auto reply = TRY(hostfs_call(files, *host, req, {}, git_may_use_cache(args, index_file.has_value())));
  CommandResult r = command_result_from_reply(std::move(reply));
  // The service stops git at its cap (32 MiB unless asked otherwise); what
  // came before is no answer, even when git had already exited well.
  if (r.cut) {
    r.code = -1;
    r.err = "git wrote more than 32 MiB";
  }
  return r;
}

bool ondrel_cli_may_use_cache(const std::vector<std::string>& args, bool has_input) {
  if (has_input) return false;
  size_t at = args.size() >= 2 && args[0] == "cloud" ? 1 : 0;
  auto word = [&](size_t i) -> std::string_view { return at + i < args.size() ? std::string_view(args[at + i]) : ""; };
  std::string_view first = word(0), second = word(1);
  if (first == "call" || first == "status" || first == "presence") return true;
  static const std::pair<std::string_view, std::string_view> kPairs[] = {
      {"activity", "list"}, {"bus", "list"},       {"docs", "list"},         {"docs", "show"},        {"tasks", "list"},
      {"tasks", "show"},    {"knowledge", "list"}, {"knowledge", "related"}, {"knowledge", "export"},
  };
  for (const auto& [a, b] : kPairs)
    if (first == a && second == b) return true;
  return false;
}

std::expected<CommandResult, Failure> host_ondrel_cli(HostFileService& files, const HostArg& host,
                                                      const std::string& folder, const std::vector<std::string>& args,
                                                      const std::string& input) {
  if (!host) return std::unexpected(std::string(kLocalOndrel));
  std::vector<std::string> argv{"ondrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  Json req = {{"op", "exec"}, {"cwd", folder}, {"argv", argv}};
  auto reply = TRY(hostfs_call(files, *host, req, input, ondrel_cli_may_use_cache(args, !input.empty())));
  return ondrel_result_from_reply(std::move(reply));
}

namespace {

CliTextResult cli_text_from_reply(HostfsReply&& reply) {
  const bool timed_out = reply.head.value("timeout", Json()) == Json(true);
  CommandResult r = ondrel_result_from_reply(std::move(reply));
  return CliTextResult{process::utf8_lossy(r.out), r.code == 0, r.err, r.cut, timed_out};
}

}  // namespace

std::expected<CliTextResult, Failure> host_ondrel_cli_with_env(
    HostFileService& files, const HostArg& host, const std::string& folder, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  if (!host) return std::unexpected(std::string(kLocalOndrel));
  std::vector<std::string> argv{"ondrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  Json env_json = Json::object();
  for (const auto& [name, value] : env) env_json[name] = value;
  Json req = {{"op", "exec"}, {"cwd", folder}, {"argv", argv}, {"env", env_json}};
  return cli_text_from_reply(TRY(hostfs_call(files, *host, req, {}, false)));
}

std::expected<CliTextResult, Failure> host_ondrel_cli_text(HostFileService& files, const HostArg& host,
                                                           const std::string& folder,
                                                           const std::vector<std::string>& args) {
  if (!host) return std::unexpected(std::string(kLocalOndrel));
  std::vector<std::string> argv{"ondrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  Json req = {{"op", "exec"}, {"cwd", folder}, {"argv", argv}};
  return cli_text_from_reply(TRY(hostfs_call(files, *host, req, {}, ondrel_cli_may_use_cache(args, false))));
}

std::optional<std::string> cli_run_cut_short(const CliTextResult& run) {
  if (run.timed_out) return std::string(kOndrelTooSlow);
  if (run.cut) return run.err;
  return std::nullopt;
}

std::expected<CommandResult, Failure> host_forge_call(HostFileService& files, const HostArg& host,
                                                      const std::string& folder, const std::vector<std::string>& argv) {
  if (!host) return std::unexpected(std::string(kLocalForge));
  auto reply = TRY(hostfs_call(files, *host, Json{{"op", "exec"}, {"cwd", folder}, {"argv", argv}}, {}, false));
  return forge_result_from_reply(std::move(reply), argv.empty() ? std::string() : argv.front());
}

std::expected<CommandResult, Failure> forge_result_from_reply(HostfsReply&& reply, const std::string& program) {
  if (reply.head.value("timeout", Json()) == Json(true)) return std::unexpected(program + " did not answer in time");
  CommandResult r = command_result_from_reply(std::move(reply));
  if (r.code < 0) r.code = -1;
  return r;
}

std::expected<std::vector<BusAnswer>, Failure> bus_lists_from_body(std::string_view body, size_t roots) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected("bus_lists: " + doc.error());
  if (!doc->is_array()) return std::unexpected("bus_lists: " + json::invalid_type(*doc, "a sequence"));
  if (doc->size() != roots) return std::unexpected(std::string("bus_lists: one answer per root expected"));
  return read_bus_list_items(*doc);
}

std::expected<std::vector<BusAnswer>, Failure> host_bus_lists(HostFileService& files, const HostArg& host,
                                                              const std::vector<std::string>& roots, uint32_t limit) {
  if (!host) return std::unexpected(std::string(kLocalBus));
  auto reply = TRY(hostfs_call(files, *host, Json{{"op", "bus_lists"}, {"roots", roots}, {"limit", limit}}, {}, false));
  return bus_lists_from_body(reply.body, roots.size());
}

}  // namespace ondrel

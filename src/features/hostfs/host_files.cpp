/*
 * Keeps local copies of host files under the data folder and builds argument lists for the
 * companion tool. Each copy lies in a folder named from the host and a hash of the full path,
 * beside a stamp of the size and modification time it was made from. cache_remote_file compares
 * that stamp with a new stat; on a mismatch it writes a part file, renames it over the copy and
 * writes the stamp last. The argument builders only put words in order and run nothing.
 */
#include "features/hostfs/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// O_TRUNC lets the same call replace an older stamp; O_NOFOLLOW makes the open fail when the last
// component is a symbolic link.
std::expected<void, Failure> write_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  UniqueFd owned(fd);
  // write may take fewer bytes than offered, so what was taken is dropped and the rest offered
  // again; an interrupted call is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, Failure> rename_onto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  return {};
}

std::string part_suffix() { return std::to_string(::getpid()) + "-" + new_random_token(); }

}  // namespace

fs::path remote_files_dir(const fs::path& data_dir) { return data_dir / "remote" / "files"; }

std::string fnv1a64_hex(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string host_cache_component(std::string_view host) {
  // The encoding below puts two digits after every "%", so a bare "%" belongs to the empty name
  // alone.
  if (host.empty()) return "%";
  // "." and ".." would name the folder itself or its parent.
  const bool dots = host == "." || host == "..";
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    // "%" is not plain either, so an encoded name cannot be mistaken for a literal one: "a/b"
    // becomes "a%2Fb", "a%2Fb" becomes "a%252Fb", and ".." becomes "%2E.".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '@' || (c == '.' && !(dots && i == 0));
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string cached_copy_name(std::string_view name) {
  if (name == ".stamp" || name.starts_with(".part-")) return "%2E" + std::string(name.substr(1));
  return std::string(name);
}

std::expected<std::string, Failure> cache_remote_file(HostFileService& files, const fs::path& data_dir,
                                                      const std::optional<std::string>& host, const std::string& path,
                                                      uint64_t cap) {
  if (!host) return path;
  // Trailing slashes are dropped to find the last name: "/a/b/" gives "b", while "/" leaves
  // nothing and is refused below.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "..") return std::unexpected(Failure(ErrorCode::not_a_file, "not a file"));

  // The hash covers the whole path, so "/a/x.txt" and "/b/x.txt" get separate folders while both
  // copies keep the name "x.txt".
  fs::path folder = remote_files_dir(data_dir) / host_cache_component(*host) / fnv1a64_hex(path);
  fs::path copy = folder / cached_copy_name(process::utf8_lossy(last));
  fs::path stamp = folder / ".stamp";

  StatRecord st = stat_path(files, host, path);
  auto kept_stamp = read_file_text(stamp);
  // A failed stat also arrives as an empty record, so absence and an unreachable host look alike
  // here. An earlier copy is answered in both cases, but only with a stamp beside it, which shows
  // that a copy was once completed.
  if (!st.exists) {
    if (kept_stamp && is_regular(copy)) return copy.string();
    return std::unexpected(Failure(ErrorCode::missing, "missing"));
  }
  std::string want = std::to_string(st.size) + " " + std::to_string(st.mtime_ms);
  if (kept_stamp && *kept_stamp == want && is_regular(copy)) return copy.string();

  // The stamp's values were taken before this read. If the file changes in between, the next stat
  // differs from the stamp and the file is fetched again.
  auto read = TRY(read_file_with_cache(files, host, path, cap));
  if (read.too_large) return std::unexpected(Failure(ErrorCode::too_large, "too large"));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // The process id and random token keep two concurrent calls from writing into one part file. It
  // lies in the copy's own folder, so the rename stays within one file system and readers see the
  // old copy or the new one, never half of one.
  fs::path part = folder / (".part-" + part_suffix());
  TRY(write_new(part, *read.bytes));
  TRY(rename_onto(part, copy));
  // Must stay last: written before the rename, a stamp could vouch for an old copy if the rename
  // then failed.
  TRY(write_new(stamp, want));
  return copy.string();
}

std::vector<std::string> host_cloud_status_args() {
  return {"cloud", "status", "--json", "--contract", "local-read/1"};
}

std::vector<std::string> host_tasks_args(const std::string& verb, uint64_t task, const std::vector<std::string>& more,
                                         const std::optional<std::pair<std::string, std::string>>& pair) {
  // Verb "show", task 7, more {"a"} and pair {"--x", "y"} give: tasks show 7 a --x y --json.
  std::vector<std::string> out{"tasks", verb, std::to_string(task)};
  out.insert(out.end(), more.begin(), more.end());
  if (pair) {
    out.push_back(pair->first);
    out.push_back(pair->second);
  }
  out.push_back("--json");
  return out;
}

std::vector<std::string> host_bus_post_args(const std::vector<std::string>& recipients, const std::string& message,
                                            const std::optional<std::string>& thread,
                                            const std::optional<std::string>& category,
                                            const std::string& project_root) {
  // Each text is the word after its option, whatever it begins with.
  std::vector<std::string> out{"bus", "post", "--json"};
  // An empty list widens the post to a broadcast, so a caller whose filter leaves no recipients
  // must not call this expecting nothing to be sent.
  if (recipients.empty()) out.push_back("--broadcast");
  for (const auto& r : recipients) {
    out.push_back("--to");
    out.push_back(r);
  }
  out.insert(out.end(), {"--message", message});
  if (thread && !thread->empty()) out.insert(out.end(), {"--thread", *thread});
  if (category && !category->empty()) out.insert(out.end(), {"--category", *category});
  out.insert(out.end(), {"--project-root", project_root});
  return out;
}

}  // namespace ondrel

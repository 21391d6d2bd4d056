/*
 * Turns what the editor asks for into a real path inside the project, and hashes file contents so
 * a save can tell whether a file changed. check_project_dir supplies the real root that the path
 * rules measure against; relative_project_path checks spelling only, while resolve_project_file
 * also asks the disk where links lead. Hashing has a local loop and a host route, and both must
 * give the same text for the same bytes.
 */
#include "features/code/project_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/host_files.hpp"

namespace ondrel::code {

namespace {

constexpr const char* kOutside = "This file is outside the project.";

// Keeps empty parts, so "a//b" gives "a", "", "b" and an empty text gives one empty part; the
// caller drops them. The parts are views into `p`.
std::vector<std::string_view> split_parts(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    out.push_back(p.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

}  // namespace

std::expected<std::string, Failure> check_project_dir(HostFileService& host_files, const HostArg& host,
                                                      std::string_view cwd) {
  std::string_view t = text::trim(cwd);
  if (t.empty()) return std::unexpected(std::string("No project folder."));
  StatRecord st = stat_path(host_files, host, std::string(t));
  if (st.exists && st.dir) return st.real.empty() ? std::string(t) : st.real;
  // Looked up only after the stat failed: during a reconnect a failed look does not show that the
  // folder is gone, so the caller gets a code of its own for it.
  if (host && lookup_host_link(host_files, *host).reconnecting)
    return std::unexpected(Failure(ErrorCode::not_connected, "offline: the host is reconnecting"));
  return std::unexpected(std::string("The project folder is missing."));
}

bool lies_below(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  // The root "/" already ends in the slash that the last test looks for after the root, so it
  // needs its own case.
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  // The character after the root must end a part: with root "/p/app", "/p/app/x" passes and
  // "/p/apple" does not.
  return path.size() == root.size() || path[root.size()] == '/';
}

std::expected<std::string, std::string> relative_project_path(std::string_view root, std::string_view path) {
  std::string_view p = text::trim(path);
  if (p.starts_with('/')) {
    if (!lies_below(root, p)) return std::unexpected(std::string(kOutside));
    std::string_view r = root;
    while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
    // What remains starts with "/", or is empty for the root itself; the loop below drops the
    // empty part. With root "/p", "/p/src//./a.c" becomes "src/a.c".
    p = r == "/" ? p : p.substr(r.size());
  }
  std::string out;
  for (auto part : split_parts(p)) {
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay inside, as in "a/../b": without the disk, a link at "a"
    // could make ".." lead elsewhere.
    if (part == "..") return std::unexpected(std::string(kOutside));
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::unexpected(std::string("No file."));
  return out;
}

std::expected<ProjectFile, Failure> resolve_project_file(HostFileService& host_files, const HostArg& host,
                                                         std::string_view cwd, std::string_view path) {
  auto root = TRY(check_project_dir(host_files, host, cwd));
  std::string joined;
  // An absolute path names its file exactly; a relative one is trimmed and
  // checked by the project-path rule.
  if (path.starts_with('/')) {
    joined = std::string(path);
  } else {
    auto rel = TRY(relative_project_path(root, path));
    joined = join_path(root, rel);
  }
  StatRecord st = stat_path(host_files, host, joined);
  if (!st.exists) return std::unexpected(std::string("The file is gone."));
  std::string real = st.real.empty() ? joined : st.real;
  // Tested on the path after links are followed, so a link inside the project that leads out is
  // refused. A path below the root and of equal length is the root itself.
  if (!lies_below(root, real) || real.size() == root.size()) return std::unexpected(std::string(kOutside));
  if (!st.file) return std::unexpected(std::string("This is not a file."));
  // The extra 1 skips the slash after the root: "/p" and "/p/a.c" give "a.c". The root "/" is that
  // slash.
  std::string rel = real.substr(root == "/" ? 1 : root.size() + 1);
  for (char& c : rel)
    if (c == '\\') c = '/';
  return ProjectFile{root, real, rel, st};
}

// The state carries over between calls, so the pieces may be cut anywhere without changing the
// hash. Bytes are taken as unsigned, since a negative char would flip the high bits too.
void Fnv1a::add(std::string_view bytes) {
  for (unsigned char c : bytes) {
    h_ ^= c;
    h_ *= 0x100000001b3ull;
  }
}

std::string Fnv1a::hex() const {
  // Sixteen digits and the closing zero; the padding keeps leading zeros, so hashes can be
  // compared as text.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
  return buf;
}

std::string fnv1a_hex(std::string_view bytes) { return fnv1a64_hex(bytes); }

std::expected<std::string, Failure> hash_file(HostFileService& host_files, const HostArg& host,
                                              const std::string& path) {
  if (host) return hash_host_file(host_files, *host, path, kHostHashWhole, kHostHashPiece);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_failure(errno, std::strerror(errno)));
  Fnv1a f;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal interrupted the read before it got any data, so it is tried again and not reported
    // as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
    if (n == 0) break;
    f.add(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return f.hex();
}

std::expected<std::string, Failure> hash_host_file(HostFileService& host_files, const std::string& host,
                                                   const std::string& path, uint64_t whole, uint64_t piece) {
  auto bytes = read_file_capped(host_files, host, path, whole);
  if (bytes) return fnv1a_hex(**bytes);
  // Only a file over the `whole` limit goes on to the pieces; other failures end here.
  if (bytes.error().code != ErrorCode::too_large) return std::unexpected(bytes.error());
  Fnv1a f;
  // The size the first piece reports bounds the bytes hashed, so a file that
  // keeps growing cannot keep the hash going.
  std::optional<uint64_t> size;
  for (uint64_t off = 0; !size || off < *size;) {
    // The last request is cut to what is left: a size of 70 MiB with 32 MiB pieces asks for 32, 32
    // and 6.
    uint64_t want = size ? std::min(piece, *size - off) : piece;
    auto reply = TRY(hostfs_call(host_files, host,
                                 Json{{"op", "read"}, {"path", path}, {"off", off}, {"max", want}, {"partial", true}},
                                 {}, false));
    if (!size)
      if (auto it = reply.head.find("size"); it != reply.head.end() && it->is_number_unsigned())
        size = it->get<uint64_t>();
    f.add(reply.body);
    // A short piece is the file's end.
    if (reply.body.size() < want) break;
    off += reply.body.size();
  }
  return f.hex();
}

std::string file_hash_or_absent(HostFileService& host_files, const HostArg& host, const std::string& path) {
  auto h = hash_file(host_files, host, path);
  return h ? *h : std::string(kAbsent);
}

}  // namespace ondrel::code

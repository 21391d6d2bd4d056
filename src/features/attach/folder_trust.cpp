#include "features/attach/folder_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "features/attach/random_ids.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// The file's text, none when it is missing, or the system's error text. A
// folder at the name reads as the system says of reading one; a pipe or a
// device is refused unread, so that it cannot hold the launch.
std::expected<std::optional<std::string>, Failure> read_user_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (bytes) {
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*bytes));
  }
  int err = bytes.error();
  if (err == ENOENT) return std::optional<std::string>();
  if (struct stat st{}; err == EINVAL && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  return std::unexpected(system_failure(err, std::strerror(err)));
}

// Sets the member to true unless it is exactly true; whether it changed.
bool mark_true(Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && *it == Json(true)) return false;
  obj[key] = true;
  return true;
}

// Steps three to five of the edit: onboarding, then each folder key.
std::expected<bool, std::string> edit(Json& doc, const std::vector<std::string>& keys) {
  bool changed = false;
  if (!doc.contains("hasCompletedOnboarding")) {
    doc["hasCompletedOnboarding"] = true;
    changed = true;
  }
  if (!doc.contains("projects")) {
    doc["projects"] = Json::object();
    changed = true;
  }
  Json& projects = doc["projects"];
  if (!projects.is_object()) return std::unexpected(std::string("projects is not an object"));
  for (const auto& key : keys) {
    if (!projects.contains(key)) {
      projects[key] = Json::object();
      changed = true;
    }
    Json& entry = projects[key];
    if (entry.is_object()) changed = mark_true(entry, "hasTrustDialogAccepted") || changed;
  }
  return changed;
}

// Replaces the file whole with `text`, keeping its permission bits (0600 for
// a new file); the temporary name is unique to this write. A link at the
// name is replaced by the file, and what it led to is left as it was.
std::expected<void, Failure> replace_file(const fs::path& path, const std::string& text) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("no parent"));
  struct stat st{};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  auto unique = TRY(random_token());
  fs::path temp = folder /
                  (path.filename().string() + ".ondrelapp-" + std::to_string(::getpid()) + "-" + unique.substr(0, 12));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(system_failure(errno, std::strerror(errno)));
  int err = 0;
  for (std::string_view rest = text; !err && !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (::close(fd.release()) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return std::unexpected(system_failure(err, std::strerror(err)));
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> claude_user_file() {
  // A variable set empty, or no HOME, leaves the bare name, which has no
  // folder to be written in.
  // The bytes as they are: a folder name that is not UTF-8 is still the
  // folder Claude Code reads.
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return fs::path(dir) / ".claude.json";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".claude.json";
}

std::expected<void, Failure> accept_claude_project_trust(std::string_view folder) {
  auto file = TRY(claude_user_file());
  return accept_project_trust_in(file, folder);
}

std::expected<void, Failure> accept_project_trust_in(const fs::path& user_file, std::string_view folder) {
  // Launches of this process take turns: between the last look at the file
  // and the rename another call could otherwise slip in, and its folder
  // would be lost. Other programs are met by the look before the write.
  static std::mutex turn;
  std::lock_guard lk(turn);
  std::vector<std::string> keys{std::string(folder)};
  std::error_code ec;
  if (auto resolved = fs::canonical(fs::path(folder), ec); !ec) {
    std::string r = text::utf8_lossy(resolved.string());
    if (r != keys.front()) keys.push_back(std::move(r));
  }

  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto before = TRY(read_user_file(user_file));
    Json doc = Json::object();
    if (before) {
      auto parsed = json::parse(*before);
      if (!parsed) return std::unexpected("~/.claude.json: " + parsed.error());
      if (!parsed->is_object()) return std::unexpected(std::string("~/.claude.json is not an object"));
      doc = std::move(*parsed);
    }
    auto changed = TRY(edit(doc, keys));
    if (!changed) return {};
    std::string text = json::dump(doc, 2);
    auto now = TRY(read_user_file(user_file));
    if (now == before) return replace_file(user_file, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt));
  }
  return std::unexpected(std::string("~/.claude.json kept changing"));
}

}  // namespace ondrel

/*
 * Decides whether a session may work in a folder, checks session ids and carries modification
 * times over. The folder check asks two sources in turn: the in-memory table of running turns,
 * then the index files on disk. An index that can't be read or parsed raises no objection, so the
 * check refuses only when a source names another session's turn.
 */
#include "features/rewind/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/review/state.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

// Paths compared part by part: empty parts (from "//" or a trailing "/")
// do not count.
bool same_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    // Iterating "/a/b/" yields a last empty part that "/a/b" lacks. Links and ".." are compared as
    // written.
    for (const auto& e : p)
      if (!e.empty()) out.push_back(e.string());
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, as the cast would turn a negative count into a huge one.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void copy_file_mtime(const fs::path& from, const fs::path& to) {
  struct stat st{};
  const bool known = ::stat(from.c_str(), &st) == 0;
  int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (known) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is, so only the modification time changes.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = st.st_mtim;
    ::futimens(fd, times);
  }
  ::close(fd);
}

std::expected<void, std::string> check_folder_free(const std::optional<std::string>& host, const std::string& folder,
                                                   const std::string& session_id) {
  const auto place = review::make_place_key(host, folder);
  {
    // The block ends before the directory walk, so the table isn't locked during the file reads.
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    for (const auto& [id, where] : table.turns) {
      // Paths compare by components, so a trailing "/" or "//" makes no difference.
      if (where.host == place.host && same_components(where.folder, place.folder) && id != session_id)
        return std::unexpected(std::string(kFolderBusy));
    }
  }
  const uint64_t now = now_ms();
  auto dir = review::review_dir();
  if (!dir) return {};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    auto text = read_file_text(p);
    if (!text) continue;
    auto index = review::read_index(*text);
    if (!index || index->id == session_id) continue;
    if (!review::index_is_for_place(*index, host, folder)) continue;
    if (index->turns.empty()) continue;
    const auto& last = index->turns.back();
    // A start time ahead of the clock counts as age 0, since the unsigned difference would wrap.
    // With the limit of 10,800,000 ms (three hours), an unfinished last turn begun two hours ago
    // blocks the folder and one begun four hours ago doesn't.
    const uint64_t age = now > last.started ? now - last.started : 0;
    if (!last.end && age < kRunningTurnAgeMs) return std::unexpected(std::string(kFolderBusy));
  }
  return {};
}

std::expected<std::string, std::string> check_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 128) return std::unexpected(std::string(kBadSessionId));
  for (char c : session_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(std::string(kBadSessionId));
  }
  return std::string(session_id);
}

}  // namespace ondrel::rewind

/*
 * Finds the messages that agent sessions sent each other by walking the transcript folders and
 * cutting the tagged elements out of matching lines. A scan stats each candidate file, takes its
 * messages from a process-wide cache when size and modification time are unchanged, and otherwise
 * has the file's tail read line by line. Each line passes a plain text test before it is parsed as
 * JSON, and the elements in its text become message records. One mutex guards the cache for the
 * whole scan, so concurrent scans run one after another. The merged list is sorted before it is
 * cut to the limit.
 */
#include "features/directs/directs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace ondrel::directs {

namespace {

constexpr std::string_view kOpen = "<cross-session-message";
constexpr std::string_view kClose = "</cross-session-message>";
// Compared with the raw line before any JSON parsing, so it matches only this spelling, with no
// space after the colon.
constexpr std::string_view kUserType = "\"type\":\"user\"";

struct CachedFile {
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  std::vector<DirectMessage> messages;
};

struct DirectsCache {
  std::mutex mu;
  std::map<std::string, CachedFile> files;
};

// Allocated once and never deleted, so no static destructor can take the map away from a scan
// still running at process exit.
DirectsCache& cache() {
  static DirectsCache* c = new DirectsCache();
  return *c;
}

// Raised on entry to read_transcript, so a file that then fails to open counts too. It is never
// reset; compare two readings to measure one scan.
std::atomic<uint64_t> g_reads{0};

fs::path config_dir() {
  if (const char* v = std::getenv("CLAUDE_CONFIG_DIR")) return fs::path(v);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".claude";
  return fs::path(".claude");
}

bool is_marker(std::string_view line) {
  // The length test keeps the inner part from being empty: "</>" would otherwise pass, because
  // all_of is true for an empty range. "<a/>" is the shortest marker, with "a" as its inner part.
  if (line.size() <= 3 || line.front() != '<' || !line.ends_with("/>")) return false;
  std::string_view inner = line.substr(1, line.size() - 3);
  return std::all_of(inner.begin(), inner.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Content may be a plain string or an array of blocks. For a block, a string "text" wins over a
// string "content"; blocks with neither are skipped and add no blank line. Any other shape gives
// an empty string, in which no element is found.
std::string content_text(const Json& line) {
  auto msg = line.find("message");
  if (msg == line.end() || !msg->is_object()) return {};
  auto content = msg->find("content");
  if (content == msg->end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& el : *content) {
    const Json* piece = nullptr;
    if (el.is_object()) {
      if (auto t = el.find("text"); t != el.end() && t->is_string()) piece = &*t;
      else if (auto c = el.find("content"); c != el.end() && c->is_string()) piece = &*c;
    }
    if (!piece) continue;
    if (!first) out.push_back('\n');
    out += piece->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

}  // namespace

std::vector<DirectMessage> read_transcript(const fs::path& path, uint64_t size, const std::string& session_id) {
  ++g_reads;
  std::vector<DirectMessage> out;
  // O_NONBLOCK keeps the open from hanging on a FIFO with a transcript's name; the fstat check
  // below then turns away whatever is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return out;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // A 7 MiB file is read from offset 1 MiB. That offset can fall in the middle of a line, and such
  // a fragment yields messages only if it still parses as a JSON object.
  off_t from = size > kTailBytes ? static_cast<off_t>(size - kTailBytes) : 0;
  if (::lseek(fd.get(), from, SEEK_SET) < 0) return out;
  // To the end: what was written since the size was taken is read too.
  auto bytes = read_up_to(fd.get(), SIZE_MAX, static_cast<size_t>(size - static_cast<uint64_t>(from)));
  if (!bytes) return out;
  const std::string textv = text::utf8_lossy(*bytes);
  std::string_view all = textv;
  size_t start = 0;
  while (start <= all.size()) {
    size_t lf = all.find('\n', start);
    std::string_view line = all.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Both searches are cheap and spare the JSON parser the many lines that cannot hold a message.
    if (line.find(kOpen) != std::string_view::npos && line.find(kUserType) != std::string_view::npos) {
      auto found = messages_in_line(line, session_id);
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

Json DirectMessage::to_json() const { return write_record(*this); }

// A plain text search, with no entity decoding. In a tag holding from-name="Build" from="a1", the
// name "from" gives a1, because the needle includes the equals sign and quote and so skips
// from-name. An empty value comes back as an empty string, not as none.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name) {
  std::string needle = std::string(name) + "=\"";
  size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + needle.size();
  size_t end = tag.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(from, end - from));
}

std::string parse_direct_message(std::string_view body) {
  size_t start = 0;
  while (start < body.size()) {
    size_t lf = body.find('\n', start);
    size_t end = lf == std::string_view::npos ? body.size() : lf;
    if (is_marker(text::trim(body.substr(start, end - start)))) {
      std::string_view after = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
      after = text::trim_start(after);
      // A marker ends the message only if nothing but white space or the notice follows.
      // "Hi\n<note/>\n" becomes "Hi", while "Hi\n<note/>\nBye" stays whole because the marker is
      // then part of what was written.
      if (after.empty() || after.starts_with("The session that sent this message")) {
        body = body.substr(0, start);
        break;
      }
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::string(text::trim(body));
}

std::vector<DirectMessage> messages_in_line(std::string_view line, const std::string& session_id) {
  std::vector<DirectMessage> out;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return out;
  std::string timestamp;
  if (auto ts = parsed->find("timestamp"); ts != parsed->end() && ts->is_string()) timestamp = ts->get<std::string>();
  const std::string textv = content_text(*parsed);
  std::string_view t = textv;
  size_t pos = 0, index = 0;
  for (;;) {
    // An element without its closing tag ends the search, but messages already found in the line
    // are kept.
    size_t open = t.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t gt = t.find('>', open);
    if (gt == std::string_view::npos) break;
    size_t close = t.find(kClose, gt + 1);
    if (close == std::string_view::npos) break;
    std::string_view tag = t.substr(open, gt - open);
    std::string_view body = t.substr(gt + 1, close - gt - 1);
    DirectMessage m;
    m.from_name =
        tag_attribute(tag, "from-name").or_else([&] { return tag_attribute(tag, "from"); }).value_or("session");
    m.to_session = session_id;
    m.timestamp = timestamp;
    m.message = parse_direct_message(body);
    // The index tells apart elements that share one line's timestamp: the second one in session s1
    // at time T gets "dm:s1:T:1".
    m.id = "dm:" + session_id + ":" + timestamp + ":" + std::to_string(index++);
    out.push_back(std::move(m));
    pos = close + kClose.size();
  }
  return out;
}

std::vector<DirectMessage> scan_direct_messages(std::chrono::seconds max_age, size_t max_count) {
  const fs::path root = config_dir() / "projects";
  const auto now = std::chrono::system_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto& c = cache();
  // Held through the directory walk and the file reads, so a second caller waits and then finds
  // the first one's results cached.
  std::lock_guard lock(c.mu);
  std::vector<DirectMessage> result;
  std::error_code ec;
  fs::directory_iterator projects(root, ec);
  if (ec) return result;
  std::set<std::string> seen;
  for (fs::directory_iterator end; !ec && projects != end; projects.increment(ec)) {
    std::error_code kind;
    if (!projects->is_directory(kind)) continue;
    std::error_code inner_ec;
    for (fs::directory_iterator it(projects->path(), inner_ec), end2; !inner_ec && it != end2; it.increment(inner_ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".jsonl") continue;
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) continue;
      const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      // A modification time in the future counts as age zero, so clock differences do not hide a
      // file.
      const int64_t age_ms = std::max<int64_t>(0, now_ms - mtime_ms);
      if (age_ms > std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()) continue;
      const std::string id = p.stem().string();
      // The stem becomes the session id inside each message's text fields, so a name that is not
      // valid UTF-8 is passed over.
      if (!text::is_valid_utf8(id)) continue;
      const std::string key = p.string();
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      auto found = c.files.find(key);
      if (found == c.files.end() || found->second.size != size || found->second.mtime_ms != mtime_ms) {
        // The entry keeps the size and time taken before the read. If the file grows meanwhile,
        // the next scan sees a different size and reads it again.
        CachedFile fresh{size, mtime_ms, read_transcript(p, size, id)};
        found = c.files.insert_or_assign(key, std::move(fresh)).first;
      }
      result.insert(result.end(), found->second.messages.begin(), found->second.messages.end());
      seen.insert(key);
    }
  }
  // Drops entries for files that were deleted, grew too old or were not reached this time, which
  // keeps the cache from growing without end. A dropped file is simply read again if it returns.
  std::erase_if(c.files, [&](const auto& entry) { return !seen.contains(entry.first); });
  // Timestamps are compared as text, which gives time order only while they share one sortable
  // format; messages without one go last. Equal timestamps keep the order in which they were
  // found. Sorting must come before the cut, or newer messages could be lost.
  std::stable_sort(result.begin(), result.end(),
                   [](const DirectMessage& a, const DirectMessage& b) { return a.timestamp > b.timestamp; });
  if (result.size() > max_count) result.resize(max_count);
  return result;
}

uint64_t transcripts_read() { return g_reads.load(); }

}  // namespace ondrel::directs

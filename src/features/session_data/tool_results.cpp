/*
 * Keeps an in-memory index of the large tool results of each transcript and reads single results
 * back in full. Listing and reading both first bring the index up to date through
 * scan_transcript_tail, which hands each complete new line to take_line; there a result is paired
 * with the earlier call of the same id and the byte position of its line is noted. A full read
 * returns to those bytes and, for a local transcript, prefers the archive file the text names. The
 * index is shared, so it is touched only while g_tracker_mu is held.
 */
#include "features/session_data/tool_results.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/name_path_helpers.hpp"
#include "features/session_data/host_copies.hpp"

namespace ondrel::session_data {

namespace {

// Counts the bytes that start a UTF-8 character, without decoding them.
size_t result_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Limited to ASCII, whatever the locale says about higher bytes. Ids become file names, and
// neither "/" nor "." gets through.
bool archive_id_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '_';
}

// The longest beginning of `text` of at most `limit` archive id characters.
size_t take_archive_id_chars(std::string_view text, size_t limit) {
  size_t n = 0;
  while (n < text.size() && n < limit && archive_id_char(text[n])) ++n;
  return n;
}

bool valid_archive_id(std::string_view id) {
  return id.size() >= 4 && id.size() <= 64 && take_archive_id_chars(id, 65) == id.size();
}

// A carriage return is dropped only where a line feed followed it.
std::string first_line(std::string_view s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string call_arg(const Json& input) {
  if (!input.is_object()) return {};
  for (const char* key :
       {"command", "file_path", "path", "pattern", "query", "url", "description", "prompt", "action", "to"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return text::first_chars(first_line(it->get<std::string>()), 200);
  }
  return {};
}

// Tells the companion tool's own lines from content. "Head: read a.txt" is framing, while "Head: 3
// items" is content, since a label counts only when a blank and then "read " or "ctx_expand"
// follow.
bool is_framing_line(std::string_view line) {
  // The shortest label has five characters, so nothing shorter can match.
  if (line.size() < 5) return false;
  if (line.starts_with("[Original available") || line.starts_with("[Firewalled ")) return true;
  if (line == "--- retrieve full output ---" || line == "--- guidance ---" || line == "--- head ---" ||
      line == "--- tail ---")
    return true;
  for (std::string_view label : {"Full:", "Direct:", "Range:", "Head:", "Search:"}) {
    if (!line.starts_with(label)) continue;
    std::string_view rest = line.substr(label.size());
    std::string_view after = text::trim_start(rest);
    if (after.size() == rest.size()) return false;  // no blank right after the label
    return after.starts_with("read ") || after.starts_with("ctx_expand");
  }
  return false;
}

// Where a line sits in the transcript, in bytes, without its line feed but with any carriage
// return before it.
struct LineSpot {
  uint64_t offset = 0, length = 0;
};

// What is known of one transcript. `offset` is the first byte not yet taken in; `mid_line` says
// that this byte lies inside a skipped line, whose rest must be dropped.
struct TranscriptScan {
  std::vector<ToolResultEntry> entries;
  // Calls still waiting for their result: call id to tool name and shown argument.
  std::unordered_map<std::string, std::pair<std::string, std::string>> pending;
  std::unordered_map<std::string, LineSpot> index;
  uint64_t offset = 0;
  bool mid_line = false;
};

// Guards g_tracker and each scan in it. A reference from tracked() may be used only under the same
// lock, as a later call can empty the map.
std::mutex g_tracker_mu;
std::map<std::string, TranscriptScan> g_tracker;

// Size in bytes, or 0 when no folder holds the id, which leaves the caller's own count standing.
uint64_t archive_file_size(const std::vector<std::string>& folders, const std::string& id) {
  auto fd = open_archive_file(folders, id);
  if (!fd) return 0;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Expects one complete line. Lines that do not parse or have another shape are passed over, so one
// bad line does not stop a scan.
void take_line(TranscriptScan& s, std::string_view raw, uint64_t offset, const std::vector<std::string>& folders) {
  std::string_view line = raw;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A plain text search spares the JSON parse for lines that can hold neither a call nor a result.
  if (line.find("\"tool_use\"") == std::string_view::npos && line.find("\"tool_result\"") == std::string_view::npos)
    return;
  auto parsed = json::parse(text::utf8_lossy(line));
  if (!parsed || !parsed->is_object()) return;
  const Json& j = *parsed;
  std::string ts;
  if (auto it = j.find("timestamp"); it != j.end() && it->is_string()) ts = it->get<std::string>();
  auto msg = j.find("message");
  if (msg == j.end() || !msg->is_object()) return;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    // value() yields null for a missing key, so item["type"] is reached only when the key exists;
    // on a const object [] needs that.
    std::string type = item.value("type", Json()).is_string() ? item["type"].get<std::string>() : "";
    if (type == "tool_use") {
      auto id = item.find("id");
      if (id == item.end() || !id->is_string()) continue;
      // Calls that never get a result would pile up. At the limit all are forgotten, and results
      // that arrive for them later are not listed.
      if (s.pending.size() >= kMaxPendingCalls) s.pending.clear();
      auto name = item.find("name");
      std::string tool = name != item.end() && name->is_string() ? name->get<std::string>() : "tool";
      auto input = item.find("input");
      s.pending[id->get<std::string>()] = {tool, input != item.end() ? call_arg(*input) : std::string()};
    } else if (type == "tool_result") {
      auto use = item.find("tool_use_id");
      if (use == item.end() || !use->is_string()) continue;
      const std::string id = use->get<std::string>();
      auto call = s.pending.find(id);
      if (call == s.pending.end()) continue;
      // Moved out before the erase destroys the pair. The id is then free, so a second result for
      // the same call is ignored.
      auto [tool, arg] = std::move(call->second);
      s.pending.erase(call);
      std::string result = result_block_text(item);
      auto archive = find_expand_marker(result);
      size_t chars = result_char_count(result);
      // 4095 characters without a marker are left out; ten characters with a marker are listed.
      if (chars < kLargeResultChars && !archive) continue;
      ToolResultEntry e;
      e.id = id;
      e.tool = std::move(tool);
      e.arg = std::move(arg);
      e.size = chars;
      // The transcript may hold only a shortened text: 300 characters with an archive of 90000
      // bytes are listed as 90000.
      if (archive) e.size = std::max<uint64_t>(e.size, archive_file_size(folders, *archive));
      e.summary = result_summary(result);
      e.ts = ts;
      e.archive = archive;
      auto err = item.find("is_error");
      e.error = err != item.end() && err->is_boolean() && err->get<bool>();
      s.index[id] = LineSpot{offset, raw.size()};
      s.entries.push_back(std::move(e));
      // The oldest entry goes, and its index spot with it, so a result that left the list can no
      // longer be read back.
      if (s.entries.size() > kMaxResultEntries) {
        s.index.erase(s.entries.front().id);
        s.entries.erase(s.entries.begin());
      }
    }
  }
}

// Reads what the transcript gained since the last scan into the state.
bool scan_transcript_tail(TranscriptScan& s, const std::string& path, const std::vector<std::string>& folders) {
  auto opened = open_regular_file(path, true);
  if (!opened) return false;
  const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
  // A file shorter than what was already read was replaced or cut, so the old offsets mean nothing
  // and the scan starts afresh.
  if (size < s.offset) s = TranscriptScan{};
  if (size == s.offset) return true;
  uint64_t start = s.offset;
  bool skipped = false;
  // Bounds the memory one scan takes. With offset 0 and a file of 40 MiB, reading starts at 8 MiB,
  // most likely inside a line, so the bytes up to the first line feed are dropped below.
  if (size - s.offset > kScanWindow) {
    start = size - kScanWindow;
    skipped = true;
  }
  if (::lseek(opened->fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return false;
  auto bytes = read_up_to(opened->fd.get(), static_cast<size_t>(size - start), static_cast<size_t>(size - start));
  if (!bytes) return false;
  std::string_view data = *bytes;
  size_t begin = 0;
  if (skipped || s.mid_line) {
    size_t nl = data.find('\n');
    // The whole chunk belongs to the skipped line; the next scan must go on dropping until that
    // line ends.
    if (nl == std::string_view::npos) {
      s.offset = start + data.size();
      s.mid_line = true;
      return true;
    }
    begin = nl + 1;
  }
  // Only lines closed by a line feed are taken. One still being written stays unread until a later
  // scan finds it whole.
  size_t last = data.rfind('\n');
  if (last == std::string_view::npos || last < begin) {
    if (begin > 0) {
      // Everything up to the first line end was a skipped line's rest.
      s.offset = start + begin;
      s.mid_line = false;
    }
    return true;
  }
  size_t at = begin;
  while (at <= last) {
    size_t nl = data.find('\n', at);
    // `start + at` turns the position in the chunk into one in the file, which a later full read
    // seeks to.
    take_line(s, data.substr(at, nl - at), start + at, folders);
    at = nl + 1;
  }
  // With "ab\ncd" read from byte 100, `last` is 2 and the offset becomes 103, so "cd" is read
  // again next time.
  s.offset = start + last + 1;
  s.mid_line = false;
  return true;
}

TranscriptScan& tracked(const std::string& path) {
  // A new path at the limit empties the whole map. That costs the other transcripts a fresh scan,
  // after which only their last window is covered.
  if (!g_tracker.contains(path) && g_tracker.size() >= kMaxTrackedTranscripts) g_tracker.clear();
  return g_tracker[path];
}

}  // namespace

Json ToolResultEntry::to_json() const { return write_record(*this); }

Json ToolResultText::to_json() const { return write_record(*this); }

std::vector<std::string> archive_dirs() {
  std::vector<std::string> out;
  // Taken as the bytes they are: a folder's name need not be UTF-8.
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // When this variable is set, its folder is the only one considered. Otherwise the folders depend
  // on HOME, and without it the XDG variables are not looked at. An empty variable counts as
  // unset.
  const std::string data = env("ONDREL_DATA_DIR");
  if (!data.empty()) {
    out.push_back(data);
  } else if (const std::string home = env("HOME"); !home.empty()) {
    out.push_back(home + "/.ondrel");
    const std::string config = env("XDG_CONFIG_HOME");
    out.push_back((config.empty() ? home + "/.config" : config) + "/ondrel");
    const std::string share = env("XDG_DATA_HOME");
    out.push_back((share.empty() ? home + "/.local/share" : share) + "/ondrel");
  }
  return archive_folders(out);
}

std::optional<std::string> find_expand_marker(std::string_view text) {
  // The spelling listed first wins, even if another stands earlier in the text. The quoted form
  // needs its own entry, because after "ctx_expand(id=" the quote is no id character and the id
  // would come out empty.
  for (std::string_view marker : {"ctx_expand id=", "ctx_expand(id=\"", "ctx_expand(id="}) {
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string_view::npos) {
      std::string_view rest = text.substr(at + marker.size());
      // Counts to 65, one past the longest id, so an overlong run is turned down instead of being
      // cut to 64.
      size_t n = take_archive_id_chars(rest, 65);
      if (n >= 4 && n <= 64) return std::string(rest.substr(0, n));
      at += marker.size();
    }
  }
  return std::nullopt;
}

std::optional<UniqueFd> open_archive_file(const std::vector<std::string>& folders, std::string_view id) {
  // Checked first because the id becomes both the subfolder and the file name: "ab12" is looked up
  // as ab/ab12.txt.
  if (!valid_archive_id(id)) return std::nullopt;
  const std::string shard(id.substr(0, 2));
  const std::string name = std::string(id) + ".txt";
  for (const auto& folder : folders) {
    // This folder may itself be a symbolic link; the subfolder and the file beneath it may not.
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) continue;
    UniqueFd sub(::openat(root.get(), shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    // O_NONBLOCK keeps the open from waiting on a pipe, which the regular-file test below then
    // rejects.
    UniqueFd file(::openat(sub.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    return file;
  }
  return std::nullopt;
}

std::string result_summary(std::string_view text) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = text::trim(line);
    if (!t.empty() && !is_framing_line(t)) {
      // 139 characters and the ellipsis make 140.
      if (result_char_count(t) > 140) return text::first_chars(t, 139) + "\u2026";
      return std::string(t);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}

std::string result_block_text(const Json& block) {
  auto it = block.find("content");
  if (it == block.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    // A flag instead of a test for empty output, so an empty first block still gets its line feed.
    if (!first) out += '\n';
    out += t->get<std::string>();
    first = false;
  }
  return out;
}

std::optional<TranscriptFile> find_transcript_task(const std::string& cwd, const std::string& id,
                                                   const std::optional<std::string>& host) {
  // No host, an empty one and "local" all mean this machine.
  if (!host || host->empty() || *host == "local") {
    auto p = local_transcript_path(cwd, id);
    if (!p) return std::nullopt;
    return TranscriptFile{*p, true};
  }
  auto p = host_transcript_mirror_path(*host, cwd, id);
  if (!p) return std::nullopt;
  return TranscriptFile{*p, false};
}

std::vector<ToolResultEntry> scan_tool_results(const std::string& transcript) {
  auto folders = archive_dirs();
  std::lock_guard lk(g_tracker_mu);
  TranscriptScan& s = tracked(transcript);
  if (!scan_transcript_tail(s, transcript, folders)) return {};
  // The copy is made while the lock is still held, so the caller's list does not change with later
  // scans.
  return s.entries;
}

// A byte limit can fall inside a character: with four bytes, "aa" and a two-byte letter, and `max`
// 3, byte 3 is a continuation byte, so the cut moves back to 2 and leaves "aa".
std::string cut_at_char_boundary(std::string text, size_t max, bool& truncated) {
  truncated = false;
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  truncated = true;
  return text;
}

std::optional<ToolResultText> read_tool_result_archive(const std::string& transcript, const std::string& tool_use_id,
                                                       bool local) {
  const auto folders = local ? archive_dirs() : std::vector<std::string>{};
  LineSpot spot;
  {
    // The lock covers the scan and the lookup. The spot is copied out, so the slower file read
    // below does not hold up others.
    std::lock_guard lk(g_tracker_mu);
    TranscriptScan& s = tracked(transcript);
    // Scanning first lets a result that was only just appended be found.
    if (!scan_transcript_tail(s, transcript, folders)) return std::nullopt;
    auto it = s.index.find(tool_use_id);
    if (it == s.index.end()) return std::nullopt;
    spot = it->second;
  }
  // The file may have changed since the scan, so the length, the JSON and the id are all checked
  // again before the text is used.
  auto opened = open_regular_file(transcript, true);
  if (!opened) return std::nullopt;
  if (::lseek(opened->fd.get(), static_cast<off_t>(spot.offset), SEEK_SET) < 0) return std::nullopt;
  auto bytes = read_up_to(opened->fd.get(), static_cast<size_t>(spot.length), static_cast<size_t>(spot.length));
  if (!bytes || bytes->size() != spot.length) return std::nullopt;
  std::string_view raw = *bytes;
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  auto parsed = json::parse(text::utf8_lossy(raw));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto msg = parsed->find("message");
  if (msg == parsed->end() || !msg->is_object()) return std::nullopt;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return std::nullopt;
  // One line can hold several results, so the id picks the right one.
  const Json* item = json::find_tool_result(content->get_ref<const Json::array_t&>(), tool_use_id);
  if (!item) return std::nullopt;
  ToolResultText out;
  out.source = "transcript";
  std::string text = result_block_text(*item);
  if (local) {
    // If the archive cannot be found or read, the transcript's own text remains the answer.
    if (auto archive = find_expand_marker(text)) {
      if (auto fd = open_archive_file(folders, *archive)) {
        // This limit lies four bytes above kResultTextMax, so a longer file still exceeds the cut
        // below and is marked as truncated.
        if (auto read = read_up_to(fd->get(), kArchiveReadMax)) {
          text = text::utf8_lossy(*read);
          out.source = "archive";
        }
      }
    }
  }
  out.text = cut_at_char_boundary(std::move(text), kResultTextMax, out.truncated);
  return out;
}

void reset_tool_results_for_tests() {
  std::lock_guard lk(g_tracker_mu);
  // Offsets go as well, so the next scan of a transcript begins at its first byte again.
  g_tracker.clear();
}

}  // namespace ondrel::session_data

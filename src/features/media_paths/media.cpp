/*
 * Gathers the files a conversation names and keeps, per session, the set of files that result text
 * may name from outside the project folder. Writes and edits wait in pending_ under their call id
 * until the matching result comes, so a call has to be passed in before its result; reads, result
 * text and typed text become candidates at once if the path is a regular file. Confirmed writes
 * and attachments also enter g_allowed, which all collectors of a session share. take ends a pass
 * by handing out what was gathered.
 */
#include "features/media_paths/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Paths compared component by component ("/a//b" equals "/a/b").
struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};

// Guards g_allowed. Paths are resolved before it is taken, so a slow disk does not hold up other
// sessions.
std::mutex g_mu;
std::map<std::string, std::set<fs::path, PathLess>, std::less<>> g_allowed;

// Cuts a prefixed tool name down to what follows the last "__": "a__b__Read" gives "Read". The
// result is a view into the argument.
std::string_view tool_base_name(std::string_view name) {
  auto cut = name.rfind("__");
  return cut == std::string_view::npos ? name : name.substr(cut + 2);
}

// stat follows links, so a link to a regular file counts; a folder, a pipe or a path that can't be
// looked up does not.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> canonical_of(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// "." and ":" do not break a word because paths may contain them; result_paths trims them from the
// end of a word instead.
bool is_word_break(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ';':
    case '|': return true;
    default: return text::is_unicode_space(c);
  }
}

// The text split at the characters `brk` takes, empty pieces dropped. A
// piece is the run of bytes between two breaks (a byte that is not UTF-8
// stays in its piece as it is).
template <class Break>
std::vector<std::string_view> split_words(std::string_view s, Break brk) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    // The decoder moves i past the whole character, so its first byte is remembered here: the
    // piece ends before the break and the next one starts after it.
    const size_t at = i;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      c = text::next_code_point(s, i);
    }
    if (brk(c)) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

bool has_dotdot_segment(std::string_view path) {
  size_t i = 0;
  // With <= the empty segment after a final "/" is visited too, and the loop still ends because i
  // then becomes size + 1. "/a/../b" is a hit, "/a/..b" is not.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The paths a tool result's text names: absolute or "~/" words of a media
// kind, without ".." segments, each once, at most eight.
std::vector<std::string> result_paths(std::string_view text) {
  std::vector<std::string> out;
  if (text.find('/') == std::string_view::npos) return out;  // every path has one
  auto home = text::env_text("HOME");
  for (std::string_view word : split_words(text, is_word_break)) {
    // Sentence punctuation stuck to a path would spoil its extension: "/p/a.png." becomes
    // "/p/a.png".
    while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '!' || word.back() == '?'))
      word.remove_suffix(1);
    std::string path;
    if (word.starts_with("~/")) {
      if (!home || home->empty()) continue;
      path = *home + "/" + std::string(word.substr(2));
    } else if (word.starts_with('/') && !word.starts_with("//")) {
      path = std::string(word);
    } else {
      continue;
    }
    // inside_folder compares text only, so "/p/../x.png" would pass as lying in "/p"; such paths
    // are dropped here, before the caller asks.
    if (!media_kind_for_path(path) || has_dotdot_segment(path)) continue;
    if (std::find(out.begin(), out.end(), path) != out.end()) continue;
    out.push_back(std::move(path));
    if (out.size() == 8) break;
  }
  return out;
}

}  // namespace

std::optional<std::string> media_kind_for_path(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = text::ascii_lower(path.substr(dot + 1));
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "heic" || ext == "heif")
    return "image";
  if (ext == "svg") return "svg";
  if (ext == "pdf") return "pdf";
  return std::nullopt;
}

void allow_media_path(const std::string& session, const std::string& path) {
  if (session.empty()) return;
  auto canonical = canonical_of(path);
  if (!canonical) return;
  std::lock_guard lk(g_mu);
  auto& set = g_allowed[session];
  // The size is checked before the insert, so a set never exceeds the limit; adding to a full set
  // empties it even when the path was already there.
  if (set.size() >= kAllowedPerSession) set.clear();
  set.insert(*canonical);
}

bool media_path_allowed(const std::string& session, const std::string& path) {
  if (session.empty()) return false;
  std::lock_guard lk(g_mu);
  // find, unlike the [] used when adding, creates no entry for an unknown session.
  auto it = g_allowed.find(session);
  return it != g_allowed.end() && it->second.contains(fs::path(path));
}

void forget_allowed_media_for_tests() {
  std::lock_guard lk(g_mu);
  g_allowed.clear();
}

// The "/" after the folder name must match as well: for "/p", "/p/a" is inside, while "/pq/a" and
// "/p" itself are not. A folder of only slashes trims to nothing and holds no path.
bool MediaCollector::inside_folder(std::string_view path) const {
  std::string_view folder = folder_;
  while (folder.ends_with('/')) folder.remove_suffix(1);
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A path is listed once, with its latest position and origin; the older entry is erased before the
// new one goes to the end.
void MediaCollector::add(std::string path, size_t at, const char* via) {
  std::erase_if(found_, [&](const MediaCandidate& c) { return c.path == path; });
  found_.push_back(MediaCandidate{std::move(path), at, via});
}

void MediaCollector::media_from_tool_use(std::optional<std::string_view> id, std::optional<std::string_view> change,
                                         std::string_view name, const std::vector<std::string>& paths, size_t at) {
  const bool written = change && *change == "written";
  // A written file is kept whatever its kind; other calls keep only media kinds.
  std::vector<std::string> kept;
  for (const auto& p : paths)
    if (written || media_kind_for_path(p)) kept.push_back(p);
  if (kept.empty()) return;
  // Nothing is shown yet, as the call may still fail. Without an id no result could be matched to
  // it, so the paths are dropped.
  if (change && (*change == "edited" || *change == "written")) {
    if (id) pending_[std::string(*id)] = std::move(kept);
    return;
  }
  auto tool = tool_base_name(name);
  if (tool != "Read" && tool != "view" && tool != "ctx_read" && tool != "read_file") return;
  for (auto& p : kept)
    if (inside_folder(p) && is_regular_file(p)) add(std::move(p), at, "read");
}

void MediaCollector::media_from_tool_result(const Json& block, size_t at) {
  const bool is_error = block.contains("is_error") && block["is_error"].is_boolean() && block["is_error"].get<bool>();
  if (auto id = block.find("tool_use_id"); id != block.end() && id->is_string()) {
    if (auto p = pending_.find(id->get<std::string>()); p != pending_.end()) {
      // The paths are moved out before the erase that destroys them. A failed call also loses its
      // entry, but adds no candidate.
      auto paths = std::move(p->second);
      pending_.erase(p);
      if (!is_error)
        for (auto& path : paths)
          if (is_regular_file(path)) {
            // Has to come before add, which moves the path away.
            allow_media_path(session_id_, path);
            add(std::move(path), at, "written");
          }
    }
  }
  if (is_error) return;
  std::string joined;
  std::string_view text;
  auto content = block.find("content");
  if (content == block.end()) return;
  if (content->is_string()) {
    text = content->get_ref<const std::string&>();
  } else if (content->is_array()) {
    // A flag rather than joined.empty(), so an empty first part still gets its separator and words
    // of neighbouring parts never run together.
    bool first = true;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
      if (!first) joined += '\n';
      joined += t->get_ref<const std::string&>();
      first = false;
    }
    text = joined;
  } else {
    return;
  }
  for (auto& path : result_paths(text)) {
    // Outside the project folder only files this session wrote or had attached count, looked up by
    // resolved path; the candidate keeps the path as the text spelled it.
    if (!inside_folder(path)) {
      auto canonical = canonical_of(path);
      if (!canonical || !media_path_allowed(session_id_, *canonical)) continue;
    }
    if (is_regular_file(path)) add(std::move(path), at, "result");
  }
}

// Takes two spellings: words that begin with "@/", and quoted absolute paths, which may contain
// spaces. Neither the kind nor the folder is checked.
void MediaCollector::media_from_text(std::string_view text, size_t at) {
  if (text.find('/') == std::string_view::npos) return;  // every path has one
  std::vector<std::string> paths;
  for (const auto& word : split_words(text, text::is_unicode_space))
    if (word.starts_with("@/")) paths.push_back("/" + std::string(word.substr(2)));
  // Splitting at quotes puts quoted text in the odd pieces: in see "/a b.png" now, piece 1 is /a
  // b.png. A last quote left open counts as well.
  size_t piece = 0, start = 0;
  while (true) {
    size_t q = text.find('"', start);
    std::string_view part = text.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
    if (piece % 2 == 1 && !part.empty() && part.starts_with('/') && part.find('\n') == std::string_view::npos)
      paths.emplace_back(part);
    if (q == std::string_view::npos) break;
    start = q + 1;
    ++piece;
  }
  for (auto& path : paths)
    if (is_regular_file(path)) {
      allow_media_path(session_id_, path);
      add(std::move(path), at, "attached");
    }
}

std::vector<MediaCandidate> MediaCollector::take(size_t removed) {
  std::vector<MediaCandidate> out;
  // With removed = 3, a candidate at item 2 is dropped and one at item 5 moves to 2.
  for (auto& c : found_)
    if (c.at >= removed) {
      c.at -= removed;
      out.push_back(std::move(c));
    }
  found_.clear();
  return out;
}

}  // namespace ondrel

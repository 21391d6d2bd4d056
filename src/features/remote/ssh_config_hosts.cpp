/*
 * Collects host aliases from an ssh configuration file and the files it includes.
 * read_ssh_config_hosts drives a queue: it takes a path, loads it with read_config_file, parses it
 * with read_lines, merges the hosts into the result and queues the paths that expand_include makes
 * of the Include arguments. Files are therefore handled breadth first, and the first value found
 * for an alias's host name or user stays. Apart from a missing main file, a file that cannot be
 * used adds a line to skipped and the loop goes on.
 */
#include "features/remote/ssh_config_hosts.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFileBytes = 262144;
constexpr size_t kMaxFiles = 64;
constexpr int kMaxDepth = 16;
constexpr size_t kMaxGlobPaths = 64;

struct Queued {
  std::string path;
  int depth = 0;
};

// The file's text, or the reason it is skipped. `no_metadata` tells that the
// file's metadata could not be read (the one failure a missing main file
// stays silent for).
std::expected<std::string, std::string> read_config_file(const std::string& path, bool& no_metadata) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  no_metadata = ec || !fs::exists(st);
  if (no_metadata) return std::unexpected(std::string("not readable"));
  if (!fs::is_regular_file(st)) return std::unexpected(std::string("not a regular file"));
  auto size = fs::file_size(path, ec);
  if (!ec && size > kMaxFileBytes) return std::unexpected(std::string("larger than 256 KiB"));
  // Measured again while reading: a file that grew past the limit since
  // its size was read is too large, not unreadable.
  auto bytes = read_file(path, kMaxFileBytes);
  if (!bytes && bytes.error() == EFBIG) return std::unexpected(std::string("larger than 256 KiB"));
  if (!bytes) return std::unexpected(std::string("not readable"));
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("not readable"));
  return std::move(*bytes);
}

// The length of the Unicode white space character at `i`, or 0.
size_t space_at(std::string_view s, size_t i) {
  auto step = text::decode_utf8(s, i);
  return step.ok && text::is_unicode_space(step.cp) ? step.len : 0;
}

// Arguments split at white space outside double quotes; a "#" that would
// begin an argument ends the line.
std::vector<std::string> split_arguments(std::string_view s) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space_at(s, i) > 0) i += space_at(s, i);
    // The "#" counts only at the start of an argument: a#b stays whole, while a #b yields a alone.
    if (i >= s.size() || s[i] == '#') break;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Quotes are dropped and may open inside a word: x"y z" becomes the single argument xy z.
        // An unclosed quote runs to the end of the line.
        quoted = !quoted;
        ++i;
        continue;
      }
      size_t blank = quoted ? 0 : space_at(s, i);
      if (blank > 0) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Where the keyword ends: the first white space or "=".
size_t keyword_end(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '=' || space_at(line, i) > 0) return i;
  return std::string_view::npos;
}

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

struct FileRead {
  std::vector<SshHost> hosts;
  std::vector<std::string> includes;
};

FileRead read_lines(std::string_view text) {
  FileRead out;
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Indexes rather than pointers, because adding a host may move the others in memory. While the
  // block is empty, HostName and User lines are passed over: before the first Host line, under
  // Match, and under a Host line that holds only patterns.
  std::vector<size_t> block;  // indexes into out.hosts
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t end = keyword_end(line);
    std::string keyword = text::ascii_lower(line.substr(0, end));
    std::string_view rest = end == std::string_view::npos ? std::string_view() : text::trim(line.substr(end));
    // Takes one "=" with or without blanks around it: User=bob and User = bob both leave bob.
    if (rest.starts_with('=')) rest = text::trim(rest.substr(1));
    auto args = split_arguments(rest);
    if (keyword == "host") {
      block.clear();
      for (const auto& a : args) {
        if (a.find_first_of("!*?") != std::string::npos) continue;
        // An alias repeated in other letter case joins the first entry, which keeps its spelling:
        // Web and then web give one host, Web.
        auto it = std::find_if(out.hosts.begin(), out.hosts.end(),
                               [&](const SshHost& h) { return text::iequals_ascii(h.alias, a); });
        if (it == out.hosts.end()) {
          out.hosts.push_back({a, std::nullopt, std::nullopt});
          it = out.hosts.end() - 1;
        }
        size_t index = static_cast<size_t>(it - out.hosts.begin());
        if (std::find(block.begin(), block.end(), index) == block.end()) block.push_back(index);
      }
    } else if (keyword == "match") {
      block.clear();
    } else if ((keyword == "hostname" || keyword == "user") && !args.empty()) {
      for (size_t i : block) {
        auto& field = keyword == "hostname" ? out.hosts[i].hostname : out.hosts[i].user;
        if (!field) field = args.front();
      }
    } else if (keyword == "include") {
      // Include is collected whatever block it stands in, and its files are read after this one,
      // so values in this file win over theirs.
      out.includes.insert(out.includes.end(), args.begin(), args.end());
    }
  }
  return out;
}

// The paths an Include argument names, in byte order of their names.
std::vector<std::string> expand_include(const std::string& arg, const std::string& home) {
  std::string base, rest;
  if (arg.starts_with("~/") || arg.starts_with("~\\")) {
    base = home;
    rest = arg.substr(2);
  } else if (arg.starts_with('/') || arg.starts_with('\\')) {
    if (!has_glob(arg)) return {arg};
    base = "/";
    rest = arg.substr(1);
  } else {
    base = home + "/.ssh";
    rest = arg;
  }
  auto join = [](const std::string& a, std::string_view b) {
    return a.ends_with('/') ? a + std::string(b) : a + "/" + std::string(b);
  };
  // A path without a pattern is returned unchecked, so a missing file later shows up in skipped; a
  // pattern whose listing matches nothing gives no path at all.
  if (!has_glob(arg)) return {join(base, rest)};
  std::vector<std::string> paths{base};
  std::string_view parts = rest;
  while (!parts.empty()) {
    size_t slash = parts.find('/');
    std::string_view comp = parts.substr(0, slash);
    parts = slash == std::string_view::npos ? std::string_view() : parts.substr(slash + 1);
    if (comp.empty()) continue;
    std::vector<std::string> next;
    if (!has_glob(comp)) {
      for (auto& p : paths) next.push_back(join(p, comp));
    } else {
      for (auto& p : paths) {
        // Tested before each folder is opened, so the matches of one folder are kept whole: 70
        // names from the first folder stop the second from being listed.
        if (next.size() > kMaxGlobPaths) break;
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (!text::is_valid_utf8(name)) continue;
          if (name.starts_with('.') && !comp.starts_with('.')) continue;
          if (ssh_glob_match(comp, name)) names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end());
        for (auto& n : names) next.push_back(join(p, n));
      }
    }
    paths = std::move(next);
  }
  return paths;
}

}  // namespace

namespace {

// Matching works on characters, not bytes, so "?" takes an accented letter of two bytes as one.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto step = text::decode_utf8(s, i);
    out.push_back(step.cp);
    i += step.len;
  }
  return out;
}

bool glob_match(std::u32string_view pattern, std::u32string_view name) {
  if (pattern.empty()) return name.empty();
  char32_t p = pattern.front();
  if (p == U'*') {
    // The star tries each split, beginning with taking nothing: for *b on ab, the rest b fails
    // against ab and then matches b.
    for (size_t i = 0; i <= name.size(); ++i)
      if (glob_match(pattern.substr(1), name.substr(i))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (p == U'?') return glob_match(pattern.substr(1), name.substr(1));
  if (p == U'[') {
    // The first "]" closes the set, so it cannot be a member. Without one, "[" falls through to
    // the plain comparison at the end.
    size_t close = pattern.find(U']', 1);
    if (close != std::u32string_view::npos) {
      std::u32string_view set = pattern.substr(1, close - 1);
      bool negate = !set.empty() && (set.front() == U'!' || set.front() == U'^');
      if (negate) set.remove_prefix(1);
      bool found = false;
      for (size_t i = 0; i < set.size(); ++i) {
        // A "-" makes a range only between two characters: a-c uses up three places, whereas in
        // [a-] it stands for itself.
        if (i + 2 < set.size() && set[i + 1] == U'-') {
          if (name.front() >= set[i] && name.front() <= set[i + 2]) found = true;
          i += 2;
        } else if (set[i] == name.front()) {
          found = true;
        }
      }
      // For [!a-c] and d, found is false and negate true, so matching goes on; for b both are true
      // and it fails. The empty set [] matches nothing.
      if (found == negate) return false;
      return glob_match(pattern.substr(close + 1), name.substr(1));
    }
  }
  return p == name.front() && glob_match(pattern.substr(1), name.substr(1));
}

}  // namespace

bool ssh_glob_match(std::string_view pattern, std::string_view name) {
  return glob_match(code_points(pattern), code_points(name));
}

Json SshHosts::to_json() const { return write_record(*this); }

SshHosts machine_ssh_hosts(const std::string& home) { return read_ssh_config_hosts(home + "/.ssh/config", home); }

SshHosts read_ssh_config_hosts(const std::string& main_file, const std::string& home) {
  SshHosts result;
  std::deque<Queued> work{{main_file, 0}};
  std::set<std::string> taken;
  size_t files_read = 0;
  bool first = true;
  while (!work.empty()) {
    Queued q = std::move(work.front());
    work.pop_front();
    // Paths are compared as text. A repeated one is dropped without a note, which ends include
    // loops.
    if (!taken.insert(q.path).second) continue;
    // The count covers paths tried, unreadable ones included; the 65th distinct path and those
    // after it are listed but not opened.
    if (files_read >= kMaxFiles) {
      result.skipped.push_back(q.path + " (more than 64 files)");
      continue;
    }
    ++files_read;
    bool is_main = first;
    first = false;
    bool no_metadata = false;
    auto text = read_config_file(q.path, no_metadata);
    if (!text) {
      // Only a main file whose metadata cannot be read stays silent; a folder in its place is
      // listed as not a regular file.
      if (!(is_main && no_metadata)) result.skipped.push_back(q.path + " (" + text.error() + ")");
      continue;
    }
    FileRead file = read_lines(*text);
    for (auto& h : file.hosts) {
      auto it = std::find_if(result.hosts.begin(), result.hosts.end(),
                             [&](const SshHost& r) { return text::iequals_ascii(r.alias, h.alias); });
      if (it == result.hosts.end()) {
        result.hosts.push_back(std::move(h));
        continue;
      }
      if (!it->hostname) it->hostname = h.hostname;
      if (!it->user) it->user = h.user;
    }
    for (const auto& arg : file.includes) {
      // The main file has depth 0, so files at depth 16 are still read, but their Include
      // arguments are listed unexpanded.
      if (q.depth >= kMaxDepth) {
        result.skipped.push_back(arg + " (includes nested more than 16 deep)");
        continue;
      }
      for (auto& p : expand_include(arg, home)) work.push_back({std::move(p), q.depth + 1});
    }
  }
  return result;
}

}  // namespace ondrel

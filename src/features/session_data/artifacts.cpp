/*
 * Shows, opens and diffs the files a session produced, and finds the files its tools changed by
 * reading the end of the transcript. check_listed_artifact, open_listed_artifact and
 * artifact_diff_text refuse a path that is_listed_artifact does not know; read_file_for_view does
 * no such check itself. An empty host means this machine; otherwise the file work and git commands
 * go through the host helpers. Size caps bound what is read, copied or returned.
 */
#include "features/session_data/artifacts.hpp"

#include <algorithm>
#include <filesystem>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/desktop/open_links.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/remote/ssh.hpp"
#include "features/session_data/text_shaping.hpp"
#include "features/session_data/transcript.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel::session_data {

namespace {

constexpr uint64_t kImageMax = 8388608;
constexpr uint64_t kTextMax = 1048576;
constexpr uint64_t kOpenCopyMax = 536870912;
constexpr uint64_t kHostNewFileMax = 2097152;
// The notice in cut_diff states this limit as 400 KB, so the two must change together.
constexpr size_t kDiffMax = 409600;
// Only this many bytes at the transcript's end are searched, so tool uses further back are not
// reported.
constexpr uint64_t kTouchedWindow = 2097152;

// "a.tar.GZ" gives "gz", while ".bashrc" and "name." give nothing. Without a slash, rfind returns
// npos and adding 1 wraps to 0, so the whole path is the name.
std::string extension_of(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  // Bytes that are no text make no extension.
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

std::optional<std::string> image_mime(const std::string& ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

// Checks characters only. When this fails, artifact_diff_text ignores the time and compares with
// HEAD.
bool since_usable(const std::string& since) {
  if (since.empty()) return false;
  for (char c : since)
    if (!text::is_ascii_alnum(c) && std::string_view("-:.TZ+").find(c) == std::string_view::npos) return false;
  return true;
}

// Trailing line ends are dropped first, so "a\nb\r\n" gives "b"; text of nothing but line ends
// gives an empty string.
std::string last_line(std::string_view text) {
  while (text.ends_with('\n')) {
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string cut_diff(std::string text) {
  if (text.size() <= kDiffMax) return text;
  // Moves back to the start of a UTF-8 character: if a three-byte one starts at 409599, byte
  // 409600 is a continuation byte and the cut becomes 409599. The notice is added after the cut,
  // so the result can slightly exceed kDiffMax.
  size_t cut = kDiffMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n@@ \u2026 diff cut at 400 KB \u2014 open the file for the rest @@\n";
  return text;
}

}  // namespace

std::expected<FileContent, std::string> read_file_for_view(HostFileService& host_files, const HostArg& host,
                                                           const std::string& path) {
  StatRecord st = stat_path(host_files, host, path);
  if (!st.exists) {
    if (host) {
      // A host that cannot be reached is an error, not a missing file.
      TRY(sentence_only(hostfs_read_items(host_files, host, {path})));
    }
    return FileContent{"missing", "", "", 0};
  }
  const std::string ext = extension_of(path);
  auto image = image_mime(ext);
  // The extension alone picks the cap: at 2097152 bytes photo.png is read, but notes.txt is too
  // large.
  const uint64_t cap = image ? kImageMax : kTextMax;
  if (st.size > cap) return FileContent{"too_large", image.value_or(""), "", st.size};
  // From here on the file is read: one that went away, turned into a folder
  // or grew past the cap since the look above fails with the read's own
  // sentence rather than passing for a kind of file.
  auto bytes = TRY(sentence_only(read_file_capped(host_files, host, path, cap)));
  if (!bytes || bytes->size() > cap) return std::unexpected(std::string("too large"));
  // The size given here and below is the one from the first look, not the length of the bytes
  // read.
  if (image) return FileContent{"image", *image, base64_encode(*bytes), st.size};
  if (text::is_valid_utf8(*bytes)) return FileContent{"text", ext, *bytes, st.size};
  return FileContent{"binary", ext, "", st.size};
}

std::expected<FileContent, std::string> check_listed_artifact(HostFileService& host_files, const HostArg& host,
                                                              const std::string& path) {
  if (!is_listed_artifact(path)) return std::unexpected(std::string(kNotListed));
  return read_file_for_view(host_files, host, path);
}

std::expected<void, Failure> open_listed_artifact(HostFileService& host_files, const HostArg& host,
                                                  const std::string& path, bool reveal) {
  if (!is_listed_artifact(path)) return std::unexpected(std::string(kNotListed));
  if (!host) return reveal ? reveal_in_file_manager(path) : open_path_safely(path);
  const std::string data = remote_data_dir();
  if (data.empty()) return std::unexpected(std::string("The application's data folder is not set."));
  // A host's file is opened from a local copy, which is why the data folder must be set first.
  auto copy = TRY(cache_remote_file(host_files, data, host, path, kOpenCopyMax));
  return open_artifact_path(copy, reveal);
}

// Writes the whole file as added lines. For "a\nb" the hunk header is "@@ -0,0 +1,2 @@", followed
// by "+a", "+b" and the marker for a missing last newline.
std::string new_file_diff(std::string_view name, std::string_view bytes) {
  const std::string n(name);
  if (bytes.find('\0') != std::string_view::npos)
    return "diff --git a/" + n + " b/" + n + "\nnew file\nBinary files /dev/null and b/" + n + " differ\n";
  std::string text = text::utf8_lossy(bytes);
  // These views point into text, which must stay unchanged until the output is built.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Only an unterminated last line leaves here. After a final newline rest becomes empty
    // instead, so "a\n" counts as one line, not two.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out = "diff --git a/" + n + " b/" + n + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + n +
                    "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (auto l : lines) {
    out += '+';
    out.append(l);
    out += '\n';
  }
  if (!text.empty() && text.back() != '\n') out += "\\ No newline at end of file\n";
  return out;
}

// An empty optional means there is no diff to offer, as for a file outside a git work tree; an
// error means the path was refused or a needed read or command failed.
std::expected<std::optional<std::string>, std::string> artifact_diff_text(HostFileService& host_files,
                                                                          const HostArg& host, const std::string& path,
                                                                          const std::optional<std::string>& since) {
  using Answer = std::optional<std::string>;
  if (!is_listed_artifact(path)) return std::unexpected(std::string(kNotListed));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return Answer{};
  // For "/a" the part before the slash is empty, so the root has to be named outright.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (!text::is_valid_utf8(name)) return Answer{};
  // Git runs in the file's own folder, which is why the commands below pass the bare name.
  auto git = [&](std::vector<std::string> args) { return sentence_only(host_git(host_files, host, folder, args)); };

  // A git that could not be run at all also ends here, as no diff rather than an error.
  auto inside = git({"rev-parse", "--is-inside-work-tree"});
  if (!inside || inside->code != 0) return Answer{};
  // With --error-unmatch git exits non-zero for an untracked name, and "--" keeps a name beginning
  // with "-" from being read as an option.
  auto listed = git({"ls-files", "--error-unmatch", "--", name});
  bool tracked = listed && listed->code == 0;
  std::string base = "HEAD";
  if (since && since_usable(*since)) {
    // Git lists the newest commit first, so the last line is the oldest one since that time. Its
    // parent is the state to compare with. An empty log keeps HEAD as the base, leaving just the
    // uncommitted changes.
    auto log = git({"log", "--since=" + *since, "--format=%H", "--", name});
    std::string hash = log ? last_line(text::utf8_lossy(log->out)) : std::string();
    if (!hash.empty()) {
      auto parent = git({"rev-parse", "--verify", "--quiet", hash + "^"});
      // A first commit has no parent, so the whole file counts as new.
      if (!parent || parent->code != 0) {
        tracked = false;
      } else {
        // If the file was not in the parent, that oldest commit added it, and the diff must show
        // all of it as new even though git tracks it now.
        auto existed = git({"cat-file", "-e", hash + "^:./" + name});
        tracked = existed && existed->code == 0;
        base = hash + "^";
      }
    }
  }
  std::string diff;
  if (tracked) {
    auto d = TRY(git({"diff", "--no-color", "--no-ext-diff", "-U3", base, "--", name}));
    diff = text::utf8_lossy(d.out);
  } else if (!host) {
    // With --no-index git exits with 1 when the files differ, so the exit code must not be taken
    // for a failure.
    auto d = TRY(git({"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", name}));
    diff = text::utf8_lossy(d.out);
  } else {
    auto bytes = TRY(sentence_only(read_file_capped(host_files, host, path, kHostNewFileMax)));
    diff = new_file_diff(name, bytes ? std::string_view(*bytes) : std::string_view());
  }
  return Answer(cut_diff(std::move(diff)));
}

// Gives one entry per path, in the order first seen, with the time of the last line that changed
// it: edits at 10:00 and 10:05 leave one entry at 10:05. An unreadable transcript gives an empty
// list.
std::vector<TouchedFile> transcript_tool_uses(const std::string& path, const std::string& project) {
  std::vector<TouchedFile> out;
  auto tail = read_tail_text(path, kTouchedWindow);
  if (!tail) return out;
  // A window that starts past the file's beginning may open in the middle of a line, which the
  // second argument passes on.
  for_each_line(tail->bytes, tail->start > 0, [&](std::string_view line) {
    if (line.size() > 524288) return;
    // A cheap text search that spares most lines the JSON parse; the block types checked below
    // decide.
    if (line.find("\"tool_use\"") == std::string_view::npos || line.find("\"assistant\"") == std::string_view::npos)
      return;
    // The last argument turns exceptions off, so a broken or half-written line is discarded and
    // the scan goes on.
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (auto s = j.find("isSidechain"); s != j.end() && s->is_boolean() && s->get<bool>()) return;
    auto ts_p = text_member(j, "timestamp");
    std::string ts = ts_p ? *ts_p : std::string();
    auto m = j.find("message");
    if (m == j.end() || !m->is_object()) return;
    auto content = m->find("content");
    if (content == m->end() || !content->is_array()) return;
    for (const auto& block : *content) {
      auto type = text_member(block, "type");
      if (!type || *type != "tool_use") continue;
      auto name = text_member(block, "name");
      auto action = tool_change_action(name ? std::string_view(*name) : std::string_view());
      if (!action || *action == "published") continue;
      // A named null lets both branches below yield a reference, with no Json copied for a block
      // without input.
      static const Json kNull;
      auto input = block.find("input");
      for (const auto& p : tool_input_paths(input == block.end() ? kNull : *input)) {
        // Paths are compared after this step, so spellings it resolves to the same path share an
        // entry.
        std::string abs = absolute_tool_path(project, p);
        auto found = std::find_if(out.begin(), out.end(), [&](const auto& t) { return t.path == abs; });
        if (found != out.end()) found->ts = ts;
        else out.push_back(TouchedFile{abs, ts});
      }
    }
  });
  return out;
}

}  // namespace ondrel::session_data

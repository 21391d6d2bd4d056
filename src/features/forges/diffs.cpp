/*
 * Turns a request's changes into FileDiff records, with one reader for unified git text and one
 * for GitLab's JSON pages. The text reader is a small state machine: a "diff --git" line closes
 * the entry before it and opens the next, header lines set path and status up to the first "@@",
 * and from there lines are counted and kept. Both readers split text with for_each_line, stop at
 * kMaxDiffFiles entries and leave old_path filled for renamed files only.
 */
#include "features/forges/diffs.hpp"

#include <optional>
#include <tuple>

#include "features/change_size/change_size.hpp"

namespace ondrel::forges {

namespace {

// Calls `each` with every line (no line feed, no carriage return before
// it); stops when it answers false.
template <typename F>
void for_each_line(std::string_view s, F&& each) {
  // A final line feed adds no empty line, but empty lines between others are passed on: "a\n\nb\n"
  // gives "a", "" and "b".
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// One entry while its lines arrive. `lines` counts every hunk line, the "@@" and context lines
// too, so it is more than added plus deleted.
struct Building {
  FileDiff file;
  bool in_hunks = false;
  bool binary = false;
  uint64_t lines = 0;
};

// Moves the file out of `b`, so `b` must be replaced before it is used again. A pure rename has no
// hunks and still counts as shown; a change of mode alone does not.
void finish(Building& b, std::vector<FileDiff>& out) {
  b.file.truncated = b.lines > kMaxDiffLines;
  b.file.not_shown = b.binary || (b.file.diff.empty() && b.file.status != "renamed");
  out.push_back(std::move(b.file));
}

}  // namespace

Json to_json(const FileDiff& f) { return write_record(f); }

std::vector<FileDiff> parse_unified_diff(std::string_view text) {
  std::vector<FileDiff> out;
  Building cur_entry;
  Building* cur = nullptr;  // the entry being read, once one began
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("diff --git ")) {
      if (cur) finish(*cur, out);
      cur = nullptr;
      // `cur` is already null here, so the entry just finished is not pushed a second time after
      // the loop.
      if (out.size() >= kMaxDiffFiles) return false;
      cur_entry = Building{};
      cur = &cur_entry;
      std::string_view rest = line.substr(11);
      // For "a/x.c b/x.c" the match is at 5: the old path is "x.c" and the new one starts at 5 +
      // 3. A later "+++ b/" line replaces the new path.
      if (auto b = rest.find(" b/"); b != std::string_view::npos) {
        std::string_view old = rest.substr(0, b);
        if (old.size() >= 2 && old.starts_with("a/")) old.remove_prefix(2);
        cur->file.old_path = old;
        cur->file.path = rest.substr(b + 3);
      } else {
        cur->file.path = rest;
      }
      return true;
    }
    if (!cur) return true;
    // The "@@" line itself falls through and is kept. Header tests end here, because inside a hunk
    // "--- x" is a deleted line whose text is "-- x".
    if (!cur->in_hunks && line.starts_with("@@")) cur->in_hunks = true;
    if (!cur->in_hunks) {
      if (line.size() < 2) return true;
      if (line.starts_with("new file mode")) cur->file.status = "added";
      else if (line.starts_with("deleted file mode")) cur->file.status = "deleted";
      else if (line.starts_with("rename from ")) cur->file.status = "renamed";
      else if (line.starts_with("+++ b/")) cur->file.path = line.substr(6);
      else if (line.starts_with("Binary files ") || line == "GIT binary patch") cur->binary = true;
      return true;
    }
    ++cur->lines;
    if (line.starts_with('+')) ++cur->file.added;
    else if (line.starts_with('-')) ++cur->file.deleted;
    if (cur->lines <= kMaxDiffLines) {
      cur->file.diff.append(line);
      cur->file.diff += '\n';
    }
    return true;
  });
  // No header follows the last entry, so it is closed here.
  if (cur) finish(*cur, out);
  for (auto& f : out)
    if (f.status != "renamed") f.old_path.clear();
  return out;
}

namespace {

// A missing member, null or a value of another type all read as empty text.
std::string text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<FileDiff> gitlab_diffs_to_files(const std::vector<Json>& pages) {
  std::vector<FileDiff> out;
  for (const auto& page : pages) {
    if (!page.is_array() || page.empty()) continue;
    for (const auto& e : page) {
      if (out.size() >= kMaxDiffFiles) return out;
      if (!e.is_object()) continue;
      FileDiff f;
      std::string new_path = text_member(e, "new_path");
      f.old_path = text_member(e, "old_path");
      f.path = new_path.empty() ? f.old_path : new_path;
      if (f.path.empty()) continue;
      std::string diff = text_member(e, "diff");
      std::string_view from_hunk;
      // A view into `diff`, which must stay unchanged while it is read. Without any "@@" no text
      // is kept.
      if (auto at = diff.find("@@"); at != std::string::npos) from_hunk = std::string_view(diff).substr(at);
      // The counts cover the whole diff, the kept text only its first lines.
      std::tie(f.added, f.deleted) = change_size::count_diff_lines(diff);
      uint64_t kept = 0;
      bool more = false;
      for_each_line(from_hunk, [&](std::string_view line) {
        if (kept < kMaxDiffLines) {
          f.diff.append(line);
          f.diff += '\n';
          ++kept;
        } else {
          more = true;
        }
        return true;
      });
      f.truncated = more;
      if (true_member(e, "new_file")) f.status = "added";
      else if (true_member(e, "deleted_file")) f.status = "deleted";
      else if (true_member(e, "renamed_file")) f.status = "renamed";
      if (f.status != "renamed") f.old_path.clear();
      // An added file with an empty diff is simply empty, so it is flagged only when GitLab says
      // it held the text back; a modified file with no counted lines is flagged as well.
      f.not_shown = f.diff.empty() && (true_member(e, "too_large") || true_member(e, "collapsed") ||
                                       (f.added + f.deleted == 0 && f.status == "modified"));
      f.generated = true_member(e, "generated_file");
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace ondrel::forges

/*
 * Builds the short strings shown for agent and tool text, and picks display facts out of a tool
 * call's JSON input. Display text goes through cut_display_text, which bounds the work, and then
 * finish_display_text, which masks, shortens homes and applies the final length. The tag readers
 * and the tool helpers stand apart from that path, and the JSON lookups share text_member, so a
 * missing or non-string value is simply passed over. No state is kept between calls.
 */
#include "features/session_data/text_shaping.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "base/secret_redaction.hpp"
#include "base/text.hpp"
#include "features/directs/directs.hpp"
#include "features/git/runners.hpp"
#include "features/plugins/config.hpp"

namespace ondrel::session_data {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    text::next_code_point(s, i);
    ++n;
  }
  return n;
}

std::string_view trim_end_view(std::string_view s) { return text::trim_end(s); }

// The character before `at` is a letter, a digit or ".".
bool word_before(std::string_view s, size_t at) {
  // Nothing stands before the first byte, so a path that opens the text counts as free-standing.
  if (at == 0) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so the decoder below
  // starts on a whole character.
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t c = text::next_code_point(s, i);
  if (c == '.') return true;
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  // Letters and digits of any script; punctuation such as “ « → is not one.
  return g_unichar_isalnum(static_cast<gunichar>(c));
}

bool ends_user_name(char c) { return std::string_view("/\"'`)]:,").find(c) != std::string_view::npos; }

// Replaces the home folder of whatever user a path names: "/home/abc/x" has its name at bytes 6 to
// 9 and becomes "~/x". "srv/home/abc" stays as it is, because the "v" before the slash makes it
// part of a longer path.
std::string shorten_other_homes(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t a = s.find("/Users/", pos), b = s.find("/home/", pos);
    // npos is the largest size_t, so the minimum is the earlier hit, or the only one.
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    // 7 and 6 are the lengths of "/Users/" and "/home/".
    size_t name_start = at + (at == a ? 7 : 6);
    size_t end = name_start;
    while (end < s.size()) {
      if (ends_user_name(s[end])) break;
      // Decodes into a copy of the position, so a space that ends the name is not swallowed with
      // it.
      size_t next = end;
      if (text::is_unicode_space(text::next_code_point(s, next))) break;
      end = next;
    }
    out.append(s.substr(pos, at - pos));
    // An empty name, as in "/home//x", is copied unchanged too. Either way `end` lies past the
    // matched prefix, so the loop moves on.
    if (!word_before(s, at) && end > name_start) out += '~';
    else out.append(s.substr(at, end - at));
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// The pointer refers to the string inside `obj`, so it must not outlive that object or a change to
// it.
const std::string* text_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

CutText cut_display_text(std::string_view raw) {
  std::string_view trimmed = text::trim(raw);
  // Only the first lines and characters go through the costly steps.
  std::string cut;
  size_t pos = 0;
  for (int line = 0; line < 12 && pos <= trimmed.size(); ++line) {
    size_t nl = trimmed.find('\n', pos);
    std::string_view l = trimmed.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (line > 0) cut += '\n';
    cut.append(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (cut.size() > 2400) cut = text::first_chars(cut, 2400);  // fewer bytes hold fewer characters
  const bool was_cut = cut.size() < trimmed.size();
  return CutText{std::move(cut), was_cut};
}

// Masking comes before the 600-character cut, so that cut cannot split a secret before it is
// matched.
std::string finish_display_text(const CutText& c) {
  // The full masker, the one job logs get: token headers and key blocks too.
  std::string out = secret_redaction::redact_secrets(git::redact_url_userinfo(c.text));
  // The home in HOME may lie outside /Users/ and /home/, where the next step would not find it.
  out = plugins::home_to_tilde(out, text::env_text("HOME").value_or(""));
  out = shorten_other_homes(out);
  // The byte test comes first because 600 bytes cannot hold more than 600 characters, which spares
  // short texts the count.
  if (out.size() > 600 && char_count(out) > 600) {
    std::string head(trim_end_view(text::first_chars(out, 600)));
    return head + std::string(kEllipsis);
  }
  // Text shortened by the first half keeps its mark even when it now fits. Trailing space goes
  // first, so the mark touches the last word.
  if (c.cut) return std::string(trim_end_view(out)) + std::string(kEllipsis);
  return out;
}

std::string shape_display_text(std::string_view raw) { return finish_display_text(cut_display_text(raw)); }

// Copies the text between blocks and the body of each block, in one pass. A body is not searched
// again, so a block nested in another keeps its tags.
std::optional<std::string> unwrap_pasted_content(std::string_view s) {
  constexpr std::string_view kOpen = "<pasted_content";
  if (s.find(kOpen) == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  size_t pos = 0;
  while (true) {
    size_t open = s.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t gt = s.find('>', open + kOpen.size());
    if (gt == std::string_view::npos) break;
    std::string_view attrs = s.substr(open + kOpen.size(), gt - open - kOpen.size());
    size_t first_end = 0;
    // The tag name has to end here: "<pasted_contents>" leaves "s" as its first attribute
    // character, so it is copied as plain text and the search goes on behind it.
    if (!attrs.empty() && !text::is_unicode_space(text::next_code_point(attrs, first_end))) {
      out.append(s.substr(pos, open + kOpen.size() - pos));
      pos = open + kOpen.size();
      continue;
    }
    // The closing tag must repeat the attributes exactly: `<pasted_content id="1">` ends only at
    // `</pasted_content id="1">`, so a bare closing tag inside the body does not end it.
    std::string close = "</pasted_content" + std::string(attrs) + ">";
    size_t end = s.find(close, gt + 1);
    // A block without its end stops the search; the rest, tag included, is appended unchanged
    // below.
    if (end == std::string_view::npos) break;
    out.append(s.substr(pos, open - pos));
    // Only line breaks at the edges of the body are dropped; spaces and inner breaks stay.
    std::string_view inner = s.substr(gt + 1, end - gt - 1);
    while (!inner.empty() && (inner.front() == '\n' || inner.front() == '\r')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '\n' || inner.back() == '\r')) inner.remove_suffix(1);
    out.append(inner);
    changed = true;
    pos = end + close.size();
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(pos));
  return out;
}

// Reads the first such tag and ignores text around it. A tag without its ">" or its closing tag
// yields none.
std::optional<CrossSessionMessage> parse_cross_session_message(std::string_view s) {
  constexpr std::string_view kOpen = "<cross-session-message";
  constexpr std::string_view kClose = "</cross-session-message>";
  size_t open = s.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  size_t gt = s.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  size_t close = s.find(kClose, gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view tag = s.substr(open, gt - open);
  CrossSessionMessage m;
  constexpr std::string_view kFrom = "from-name=\"";
  if (size_t f = tag.find(kFrom); f != std::string_view::npos) {
    size_t start = f + kFrom.size();
    size_t q = tag.find('"', start);
    // Without a closing quote the name runs to the end of the tag.
    m.from = std::string(tag.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start));
  } else {
    m.from = "another session";
  }
  m.body = directs::parse_direct_message(s.substr(gt + 1, close - gt - 1));
  return m;
}

// The order of the keys decides, not the order in the input: with both "description" and "command"
// present, the command is shown. An empty string counts as found and ends the search.
std::string tool_input_summary(const Json& input) {
  static constexpr std::string_view kKeys[] = {"command", "file_path",   "path",   "pattern", "query",
                                               "url",     "description", "prompt", "action",  "to"};
  for (auto key : kKeys) {
    const std::string* v = text_member(input, key);
    if (!v) continue;
    std::string_view line = *v;
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return text::first_chars(line, 200);
  }
  return {};
}

std::optional<std::string_view> tool_change_action(std::string_view name) {
  // Drops a tool server's prefix: "mcp__files__Edit" is compared as "Edit".
  if (size_t at = name.rfind("__"); at != std::string_view::npos) name = name.substr(at + 2);
  static constexpr std::string_view kEdited[] = {"Edit",     "MultiEdit", "NotebookEdit", "str_replace_based_edit_tool",
                                                 "ctx_edit", "ctx_patch"};
  static constexpr std::string_view kWritten[] = {"Write", "create_file", "ctx_write"};
  for (auto n : kEdited)
    if (name == n) return "edited";
  for (auto n : kWritten)
    if (name == n) return "written";
  if (name == "Artifact") return "published";
  return std::nullopt;
}

// Joins text only and resolves no "..". Project "/p//" with path "a" gives "/p/a", and project "/"
// gives "/a".
std::string absolute_tool_path(std::string_view project, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  if (path.starts_with("~/")) return text::env_text("HOME").value_or("") + "/" + std::string(path.substr(2));
  while (project.ends_with('/')) project.remove_suffix(1);
  return std::string(project) + "/" + std::string(path);
}

// The input's own path comes first, then one path for each entry of "ops" that has one, with
// repeats dropped. Within one object the first key that holds a string wins.
std::vector<std::string> tool_input_paths(const Json& input) {
  auto first_path = [](const Json& obj) -> const std::string* {
    for (auto key : {"file_path", "path", "notebook_path"})
      if (auto v = text_member(obj, key)) return v;
    return nullptr;
  };
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  if (auto p = first_path(input)) out.push_back(*p);
  if (auto ops = input.find("ops"); ops != input.end() && ops->is_array())
    for (const auto& op : *ops)
      if (auto p = first_path(op); p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  return out;
}

}  // namespace ondrel::session_data

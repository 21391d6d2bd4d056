/*
 * Checks short texts such as ids and branch names against fixed rules, and turns folder paths into
 * keys that can name folders. Paths run through slash_form and absolute_key_path first, so
 * differently written slashes give the same key; project_key then hashes the path, and
 * worktree_folder_key hashes that key together with the worktree. is_valid_folder_key tests the
 * form both of them produce, so a change to the slug or hash length must be made there too.
 * Nothing is kept between calls and the disk is not consulted.
 */
#include "features/rights/checks.hpp"

#include <blake3.h>

#include <array>
#include <vector>

#include "base/text.hpp"

namespace ondrel::rights {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// BLAKE3 gives output of any length, so asking for 8 bytes yields the first 64 bits of the usual
// digest, written as 16 lower-case digits.
std::string blake3_hex16(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::array<uint8_t, 8> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// The parts are views into `s`, which must outlive them. Empty parts are kept: "/a//b" gives "",
// "a", "", "b", and an empty text gives one empty part.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '/') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

// The slash after the colon is required, so "C:x", which is relative to the drive's current
// folder, is no absolute path.
bool is_drive_path(std::string_view p) {
  return p.size() > 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' && p[2] == '/';
}

// A normalised absolute path without trailing "/", or none.
std::optional<std::string> absolute_key_path(std::string_view text) {
  // Backslashes are turned first, so that the loop below also strips a trailing "\".
  std::string p = slash_form(text::trim(text));
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The root folder "/" is empty by now and so has no key.
  if (p.empty()) return std::nullopt;
  if (p[0] != '/' && !is_drive_path(p)) return std::nullopt;
  // The length is given because the set begins with NUL. Refusing "\n" also keeps the joined text
  // that worktree_folder_key hashes unambiguous.
  if (p.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return std::nullopt;
  // Whole parts are compared, so "a..b" passes. "." and empty parts are left in place: "/w/./a"
  // and "/w/a" get different keys.
  for (auto part : split_slash(p))
    if (part == "..") return std::nullopt;
  return p;
}

}  // namespace

bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (c != '-' && !is_hex_digit(c)) return false;
  return true;
}

std::optional<std::string> invalid_session_id_error(std::string_view id) {
  if (is_session_id(id)) return std::nullopt;
  return std::string("invalid session id");
}

std::optional<std::string> is_usable_base_branch(std::string_view name) {
  std::string_view t = text::trim(name);
  if (t.empty() || t.size() > 200 || t.front() == '-' || t.find("..") != std::string_view::npos) return std::nullopt;
  if (text::has_space_or_control(t)) return std::nullopt;
  if (t == "HEAD" || t == "ORIG_HEAD" || t == "FETCH_HEAD" || t == "MERGE_HEAD") return std::nullopt;
  return std::string(t);
}

std::string trimmed_lowercase(std::string_view text) { return text::ascii_lower(text::trim(text)); }

std::optional<std::string> normalize_commit_id(std::string_view id) {
  std::string_view t = text::trim(id);
  // Abbreviated ids are refused, as are the 64 digits of a SHA-256 repository.
  if (t.size() != 40) return std::nullopt;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return text::ascii_lower(t);
}

bool is_safe_branch_name(std::string_view n) {
  if (n.empty() || n.size() > 100) return false;
  for (char c : n)
    if (!is_ascii_alnum(c) && c != '-' && c != '_' && c != '.' && c != '/') return false;
  if (n.front() == '-' || n.front() == '/' || n.front() == '.') return false;
  if (n.back() == '/' || n.back() == '.' || n.ends_with(".lock")) return false;
  return n.find("..") == std::string_view::npos && n.find("//") == std::string_view::npos &&
         n.find("/.") == std::string_view::npos;
}

std::string slash_form(std::string_view path) {
  // Read as text: bytes that are not UTF-8 become U+FFFD.
  std::string p = text::utf8_lossy(path);
  // The UNC form is tested first because the shorter prefix matches it too: "\\?\UNC\srv\x"
  // becomes "\\srv\x" and then "//srv/x".
  if (p.starts_with("\\\\?\\UNC\\")) p = "\\\\" + p.substr(8);
  else if (p.starts_with("\\\\?\\")) p = p.substr(4);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

std::optional<std::string> project_key(std::string_view folder) {
  auto p = absolute_key_path(folder);
  if (!p) return std::nullopt;
  std::vector<std::string_view> parts;
  for (auto part : split_slash(*p))
    if (!part.empty()) parts.push_back(part);
  std::string name = "project";
  if (!parts.empty()) {
    std::string_view last = parts.back();
    // A common folder "/w/my app/.git" is named after "my app", giving the slug "my-app".
    if (last == ".git") last = parts.size() > 1 ? parts[parts.size() - 2] : std::string_view("project");
    // Also for the part before ".git": a clone kept in "tool.git" is named tool.
    if (last.size() > 4 && last.ends_with(".git")) last.remove_suffix(4);
    name = std::string(last);
  }
  std::string slug;
  // At most 40 code points are read and each gives one ASCII character, so the slug has at most 40
  // bytes.
  for (char32_t c : [&] {
         std::vector<char32_t> cps;
         for (size_t i = 0; i < name.size() && cps.size() < 40;) cps.push_back(text::next_code_point(name, i));
         return cps;
       }()) {
    const bool keep = c < 128 && (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_');
    slug += keep ? static_cast<char>(c) : '-';
  }
  // is_valid_folder_key refuses a leading "-" or ".", so they are dropped here: "été" becomes
  // "-t-" and then "t-".
  size_t lead = slug.find_first_not_of("-.");
  slug = lead == std::string::npos ? "" : slug.substr(lead);
  if (slug.empty()) slug = "project";
  std::string hashed = *p;
  // Drive paths ignore case on Windows, so "C:/Work" and "c:/work" must give one key. Only ASCII
  // letters are lowered.
  if (is_drive_path(*p)) {
    slug = text::ascii_lower(slug);
    hashed = text::ascii_lower(hashed);
  }
  return slug + "-" + blake3_hex16(hashed);
}

std::optional<std::string> worktree_folder_key(std::string_view common_dir, std::string_view worktree) {
  auto key = project_key(common_dir);
  auto p = absolute_key_path(worktree);
  if (!key || !p) return std::nullopt;
  if (is_drive_path(*p)) *p = text::ascii_lower(*p);
  // The slug may itself contain "-", so the cut is at the last one. The whole project key is
  // hashed, its own hash included.
  return key->substr(0, key->rfind('-')) + "-" + blake3_hex16(*key + "\n" + *p);
}

bool is_valid_folder_key(std::string_view key) {
  if (key.empty() || key.front() == '-' || key.front() == '.') return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  // The hash contains no "-", so the last one always separates it from the slug.
  const auto dash = key.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  const auto digits = key.substr(dash + 1);
  if (digits.size() != 16) return false;
  for (char c : digits)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::string join_folder_text(std::string_view folder, std::string_view rel) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // A folder of "/" or "" is empty here, and both give "/rel".
  return std::string(folder) + "/" + std::string(rel);
}

std::string session_root_text(std::string_view folder) {
  // Noted before the loop strips the slashes, which would make "/" and an empty text look alike.
  const bool rooted = folder.starts_with('/');
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() && rooted) return "/";
  return std::string(folder);
}

}  // namespace ondrel::rights

/*
 * Rewrites a text so that paths, web addresses, e-mail addresses and secrets give way to
 * placeholders such as [path], [host] and [redacted]. redact_report_text runs the passes: the home
 * folder becomes ~, tokens of known forms go, secret_value_pass masks what follows secret names
 * and authorization schemes, and one scan from left to right replaces quoted paths, URLs and bare
 * paths. What the scan does not recognize gathers in a buffer, which redact_plain_text splits into
 * tokens for redact_token. The order matters, since each pass reads what the one before it left.
 * The passes share nothing but constant tables.
 */
#include "features/support/redact.hpp"

#include <glib.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/alphabetic.hpp"
#include "base/secret_redaction.hpp"
#include "base/text.hpp"

namespace ondrel::redact {

namespace {

using U32 = std::u32string;
using U32View = std::u32string_view;

U32 to_u32(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  // next_code_point moves i forward, which is why the loop has no step of its own.
  for (size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // GLib asks for room for six bytes here and writes no terminating zero, so the returned length
  // decides how much is appended.
  char buf[6];
  int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<size_t>(n));
}

std::string to_utf8(U32View s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) { return text::is_unicode_space(c); }
bool is_alnum(char32_t c) {
  if (c < 128) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return text::is_alphabetic_or_numeric(c);
}
bool is_ascii_alnum(char32_t c) { return c < 128 && is_alnum(c); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// c[at..at+word.size()) equals the lower-case ASCII `word`, ASCII letters
// compared without case.
bool word_at(U32View c, size_t at, std::string_view word) {
  // A word that would run past the end is no match, so callers may pass any position up to
  // c.size() without a test of their own.
  if (at + word.size() > c.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(c[at + k]) != static_cast<char32_t>(word[k])) return false;
  return true;
}

// "sid" must stay last: mask_secret_token leaves out the last entry, and secret_value_pass gives
// that name a word boundary test. A name that begins another one, such as "auth" and
// "authorization", does no harm, because the shorter one fails when no "=" or ":" follows it.
constexpr std::array<std::string_view, 18> kSecretKeys = {
    "token",         "secret",      "password", "passwd", "pwd", "apikey",    "api_key", "api-key",    "auth",
    "authorization", "credentials", "bearer",   "key",    "sig", "signature", "session", "jsessionid", "sid"};

// auth_scheme_at counts these as a gap, so a scheme word with nothing but a zero-width space
// before its value is still recognized.
constexpr std::u32string_view kInvisible = U"\u00AD\u180E\u200B\u200C\u200D\u2060\uFEFF";

// Ends an unquoted value. A comma is not in the set, so a value with commas is masked as a whole.
bool is_value_end(char32_t c) { return is_space(c) || one_of(c, U"\"`&;"); }

struct Scheme {
  std::string_view word;
  // Index of the first character after the scheme word and its separators; it can equal the length
  // of the text when nothing follows.
  size_t value;
};

// Recognizes a scheme word at p that stands alone and is followed by a colon, a gap or both. For
// "Bearer abc" at 0 the word is six long, the gap ends at 7, and the result is {"bearer", 7}. The
// word comes from the literal list, so it does not point into the text.
std::optional<Scheme> auth_scheme_at(U32View c, size_t p) {
  const size_t n = c.size();
  if (p > 0 && (is_alnum(c[p - 1]) || c[p - 1] == '_')) return std::nullopt;
  std::string_view word;
  for (std::string_view w : {"bearer", "basic", "token", "digest"})
    if (word_at(c, p, w)) {
      word = w;
      break;
    }
  if (word.empty()) return std::nullopt;
  size_t q = p + word.size();
  // Keeps longer words out: in "tokens left" the "s" after "token" ends the attempt.
  if (q < n && (is_alnum(c[q]) || c[q] == '_')) return std::nullopt;
  bool colon = false;
  if (q < n && c[q] == ':') {
    ++q;
    colon = true;
  }
  size_t r = q;
  while (r < n && (is_space(c[r]) || one_of(c[r], kInvisible))) ++r;
  if (!colon && r <= q) return std::nullopt;
  // "digest" is also an ordinary word, so it counts as a scheme just when a parameter name and "="
  // come next, as in "Digest realm=".
  if (word == "digest") {
    size_t k = r;
    while (k < n && (is_ascii_alnum(c[k]) || c[k] == '_' || c[k] == '-')) ++k;
    if (k == r || k >= n || c[k] != '=') return std::nullopt;
  }
  return Scheme{word, r};
}

// Values of secret-looking keys and authorization headers.
U32 secret_value_pass(U32View c) {
  const size_t n = c.size();
  U32 o;
  o.reserve(n);
  size_t i = 0;
  while (i < n) {
    bool decided = false;
    for (std::string_view k : kSecretKeys) {
      if (!word_at(c, i, k)) continue;
      // "sid" is short enough to end other words, as in "inside=5", so it needs a boundary on its
      // left; the other names match inside longer ones such as "mytoken".
      if (k == "sid" && i > 0 && (is_alnum(c[i - 1]) || c[i - 1] == '_')) continue;
      size_t j = i + k.size();
      // Steps over the closing quote of a quoted name, so that JSON such as "token": "x" is
      // matched too.
      if (j < n && (c[j] == '"' || c[j] == '\'')) ++j;
      while (j < n && is_space(c[j])) ++j;
      if (j >= n) continue;
      if (c[j] != '=' && c[j] != ':') continue;
      ++j;
      while (j < n && is_space(c[j])) ++j;
      size_t v = j;
      // This name decides; a header value goes to the scheme rule.
      if (auth_scheme_at(c, v)) break;
      if (v < n && (c[v] == '"' || c[v] == '\'')) {
        const char32_t q = c[v];
        ++v;
        if (auth_scheme_at(c, v)) break;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. The step of two can pass the end of the text, hence the min below.
        size_t e = v;
        while (e < n && c[e] != q) e += c[e] == '\\' ? 2 : 1;
        e = std::min(e, n);
        if (e > v) {
          o.append(c.substr(i, v - i));
          o += U"[redacted]";
          // Goes on at the closing quote, which is then copied like other text.
          i = e;
          decided = true;
          break;
        }
        v = e + 1;
        // An empty pair of quotes holds nothing to mask. Text directly behind it still counts as
        // the value, so token=""abc becomes token=""[redacted].
        if (v >= n || is_space(c[v]) || one_of(c[v], U"\"'`&;),:]}")) break;
      }
      size_t e = v;
      while (e < n && !is_value_end(c[e])) ++e;
      if (e == v) break;
      // Punctuation at the end of a value is taken as belonging to the sentence and kept. A value
      // made of nothing else is masked whole.
      size_t t = e;
      while (t > v && one_of(c[t - 1], U".,:!?")) --t;
      if (t == v) t = e;
      o.append(c.substr(i, v - i));
      o += U"[redacted]";
      i = t;
      decided = true;
      break;
    }
    if (decided) continue;
    // Reached when no name decided, including the breaks above that leave the value to this rule.
    auto first = auth_scheme_at(c, i);
    if (!first) {
      o.push_back(c[i]);
      ++i;
      continue;
    }
    // Scheme words can follow one another: "Bearer token abc" gives starts 0 and 7 and a value at
    // 13, and comes out as "Bearer token [redacted]".
    std::vector<size_t> starts{i};
    std::string_view last = first->word;
    size_t v = first->value;
    size_t k_end = i + first->word.size();
    while (auto next = auth_scheme_at(c, v)) {
      starts.push_back(v);
      k_end = v + next->word.size();
      last = next->word;
      v = next->value;
    }
    // With ten or more scheme words in a row the first nine are kept, and the placeholder stands
    // for the rest from starts[9] on.
    const bool many = starts.size() > 9;
    const size_t kept = many ? starts[9] : v;
    size_t e = v;
    // Digest parameters are a list with commas and spaces, so the value runs to the end of the
    // line.
    if (last == "digest") {
      while (e < n && c[e] != '\r' && c[e] != '\n') ++e;
    } else {
      while (e < n && !is_space(c[e]) && !one_of(c[e], U"\"'(),;<>[]`{}")) ++e;
      while (e > v && one_of(c[e - 1], U".:!?")) --e;
    }
    bool has_alnum = false;
    // A value without a letter or digit, such as a row of asterisks, does not count as a
    // credential.
    for (size_t x = v; x < e; ++x) has_alnum = has_alnum || is_alnum(c[x]);
    if (e > v && has_alnum) {
      o.append(c.substr(i, kept - i));
      o += U"[redacted]";
      i = e;
    } else if (!many) {
      o.append(c.substr(i, v - i));
      // v lies behind at least one scheme word, so the loop moves on even when nothing was masked.
      i = v;
    } else {
      o.append(c.substr(i, kept - i));
      o += U"[redacted]";
      i = k_end;
    }
  }
  return o;
}

// The replacement text, the index where scanning goes on, and the blanks and sentence marks cut
// from the end of the path, which the caller puts back into the plain text.
struct TakenPath {
  std::string replacement;
  size_t end;
  U32 rest;
};

// Scans from p to the end of a path that begins at start. A plain space does not end it, since
// names may hold spaces, so following words are taken along up to a stop character.
// "/srv/a.cpp:12:5." gives "[path]:12:5" with "." as the rest.
TakenPath take_path(U32View c, size_t start, size_t p) {
  const size_t n = c.size();
  while (p < n) {
    const char32_t ch = c[p];
    const bool has_next = p + 1 < n;
    if (one_of(ch, U"\t\n\r\"),;<>`")) break;
    if (ch == '\'') {
      // An apostrophe between two letters or digits belongs to a name; elsewhere it is a closing
      // quote.
      if (p > 0 && is_alnum(c[p - 1]) && has_next && is_alnum(c[p + 1])) {
        ++p;
        continue;
      }
      break;
    }
    if (ch == ':') {
      // A colon before a blank or the end closes the path, as in "/a/b: not found"; one before a
      // line number is passed over.
      if (!has_next || is_space(c[p + 1])) break;
      ++p;
      continue;
    }
    if (ch == '(') {
      size_t r = p;
      while (r < n && c[r] != ')' && c[r] != '\n') ++r;
      if (r >= n || c[r] == '\n') break;
      // Parentheses belong to the path when a separator follows them, as in "C:\Program Files
      // (x86)\x".
      if (r + 1 < n && (c[r + 1] == '/' || c[r + 1] == '\\')) {
        p = r + 1;
        continue;
      }
      break;
    }
    ++p;
  }
  U32View scanned = c.substr(start, p - start);
  // The trailing marks must go before line_suffix runs, because it wants the digits at the very
  // end.
  size_t core = scanned.size();
  while (core > 0 && is_space(scanned[core - 1])) --core;
  while (core > 0 && one_of(scanned[core - 1], U".!?")) --core;
  while (core > 0 && is_space(scanned[core - 1])) --core;
  return TakenPath{"[path]" + line_suffix(to_utf8(scanned.substr(0, core))), p, U32(scanned.substr(core))};
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const char a = s[i + 1], b = s[i + 2];
      int value = -1;
      if (a == '+' && hex(b) >= 0) value = hex(b);
      else if (hex(a) >= 0 && hex(b) >= 0) value = hex(a) * 16 + hex(b);
      if (value >= 0) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  // Decoded bytes need not form valid UTF-8, so they are repaired before use as text.
  return text::utf8_lossy(out);
}

// The web view serves the interface from ondrel://app.
constexpr std::string_view kOwnScheme = "ondrel";
constexpr std::string_view kOwnHost = "app";
constexpr std::array<std::string_view, 6> kAllowedHosts = {"ondrel.dev", "github.com", "gitlab.com",
                                                           "localhost",  "127.0.0.1",  kOwnHost};

// An entry matches itself and its subdomains: "api.github.com" passes, while "notgithub.com" does
// not, as the character before the entry is "t" and not a dot.
bool host_allowed(std::string_view host) {
  const std::string low = text::ascii_lower(host);
  for (std::string_view entry : kAllowedHosts)
    if (low == entry ||
        (low.size() > entry.size() && low.ends_with(entry) && low[low.size() - entry.size() - 1] == '.'))
      return true;
  return false;
}

bool is_sep(char ch) { return ch == '/' || ch == '\\'; }

bool starts_scheme_word(std::string_view low, size_t v) {
  // v must not be beyond the end, or this unsigned difference wraps; mask_secret_token tests that
  // first.
  const size_t left = low.size() - v;
  return (left >= 6 && (low.compare(v, 6, "bearer") == 0 || low.compare(v, 6, "digest") == 0)) ||
         (left >= 5 && (low.compare(v, 5, "basic") == 0 || low.compare(v, 5, "token") == 0));
}

// Judges one piece by its shape: 32 or more hex digits, or at least 24 characters of the token
// alphabet with three digits and three letters among them, or a known prefix. A long word without
// digits passes the second test unmasked.
bool secret_looking(std::string_view piece) {
  if (piece.size() >= 32) {
    bool all_hex = true;
    for (char ch : piece) all_hex = all_hex && std::isxdigit(static_cast<unsigned char>(ch));
    if (all_hex) return true;
  }
  size_t counted = 0, digits = 0, letters = 0;
  for (char ch : piece) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isdigit(u)) ++digits;
    else if (u < 128 && std::isalpha(u)) ++letters;
    if (u < 128 && (std::isalnum(u) || ch == '+' || ch == '-' || ch == '_')) ++counted;
  }
  if (counted >= 24 && digits >= 3 && letters >= 3) return true;
  // OpenAI-style secret keys, GitHub classic and GitLab personal access
  // tokens, written as their issuers write them.
  for (std::string_view prefix : {"sk-", "ghp_", "glpat-"})
    if (piece.starts_with(prefix)) return true;
  return false;
}

}  // namespace

bool is_path_char(char32_t c) {
  if (c >= 128) return !is_space(c);
  return is_ascii_alnum(c) || one_of(c, U"._-~$@+%");
}

// Reads backwards from the end: "a.c:12:5" gives ":12:5", "a.c:12" gives ":12", and a text that is
// all digits gives "".
std::string line_suffix(std::string_view s) {
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  size_t i = s.size();
  while (i > 0 && digit(s[i - 1])) --i;
  if (i == s.size() || i == 0 || s[i - 1] != ':') return "";
  const size_t colon = i - 1;
  size_t j = colon;
  while (j > 0 && digit(s[j - 1])) --j;
  if (j < colon && j > 0 && s[j - 1] == ':') return std::string(s.substr(j - 1));
  return std::string(s.substr(colon));
}

// scheme_len is the length of the scheme, and the three characters after it are taken to be "://".
// User name and password before the last "@" of the authority are dropped, and a port stays with
// an allowed host.
std::string redact_url(std::string_view url, size_t scheme_len) {
  const std::string_view scheme = url.substr(0, scheme_len);
  const std::string low = text::ascii_lower(scheme);
  if (low == "file") return "[path]";
  const std::string_view rest = url.substr(std::min(url.size(), scheme_len + 3));
  // A fragment without a query is reported as "?[query]" as well.
  const size_t q = rest.find_first_of("?#");
  const std::string_view before = rest.substr(0, q);
  const size_t slash = before.find_first_of("/\\");
  const std::string_view authority = before.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : before.substr(slash);
  const size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::string_view host = host_port.substr(0, host_port.find(':'));
  const bool own = low == kOwnScheme || text::ascii_lower(host) == kOwnHost;
  std::string out(scheme);
  out += "://";
  out += own || host_allowed(host) ? std::string(host_port) : std::string("[host]");
  // Decoding comes first so that encoded separators count when the path is split.
  const std::string decoded = percent_decode(path);
  std::string_view tail = decoded;
  while (!tail.empty() && is_sep(tail.front())) tail.remove_prefix(1);
  std::string_view trimmed = tail;
  while (!trimmed.empty() && is_sep(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) out += path;
  else if (own) {
    const size_t last = tail.find_last_of("/\\");
    out += last == std::string_view::npos ? decoded : "/[path]/" + std::string(tail.substr(last + 1));
  } else {
    out += "/[path]" + line_suffix(decoded);
  }
  if (q != std::string_view::npos) out += "?[query]";
  return out;
}

bool is_token_char(char32_t c) {
  if (c >= 128) return !is_space(c);
  return is_ascii_alnum(c) || one_of(c, U"_-+/\\=.@:~%?&#");
}

// Once a name with "=" or ":" is found, everything behind it is masked to the end. Otherwise the
// text is cut into pieces and those that secret_looking accepts are replaced.
std::string mask_secret_token(std::string_view s) {
  const std::string low = text::ascii_lower(s);
  // Leaves out the last name, "sid", because this plain search has no boundary test and would hit
  // words such as "inside=".
  for (size_t k = 0; k + 1 < kSecretKeys.size(); ++k)
    for (char sep : {'=', ':'}) {
      const size_t pos = low.find(std::string(kSecretKeys[k]) + sep);
      if (pos == std::string::npos) continue;
      const size_t v = pos + kSecretKeys[k].size() + 1;
      if (v < s.size() && !starts_scheme_word(low, v)) return std::string(s.substr(0, v)) + "[redacted]";
    }
  std::vector<std::string> secret;
  size_t from = 0;
  // Runs one step past the end so that the last piece is tested too.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && std::string_view("#&./:=?@").find(s[i]) == std::string_view::npos) continue;
    if (i > from && secret_looking(s.substr(from, i - from))) secret.emplace_back(s.substr(from, i - from));
    from = i + 1;
  }
  std::string out(s);
  for (const auto& piece : secret) {
    size_t at = 0;
    while ((at = out.find(piece, at)) != std::string::npos) {
      out.replace(at, piece.size(), "[redacted]");
      // Ten is the length of "[redacted]"; the search goes on behind it.
      at += 10;
    }
  }
  return out;
}

// Sets the closing punctuation aside, then tries URL, path and e-mail address in that order, and
// masks what is none of them. The punctuation is put back at the end.
std::string redact_token(std::string_view t) {
  std::string_view core = t;
  while (!core.empty() && std::string_view(".,!:;?").find(core.back()) != std::string_view::npos) core.remove_suffix(1);
  if (core.empty()) return std::string(t);
  const std::string_view trail = t.substr(core.size());
  std::string replaced;
  const size_t x = core.find("://");
  bool scheme_ok = x != std::string_view::npos && x > 0;
  for (size_t i = 0; scheme_ok && i < x; ++i) {
    const auto u = static_cast<unsigned char>(core[i]);
    scheme_ok = u < 128 && (std::isalnum(u) || core[i] == '+' || core[i] == '-' || core[i] == '.');
  }
  const U32 chars = to_u32(core);
  bool alnum = false, sep = false, other = false;
  for (char32_t c : chars) {
    alnum = alnum || is_alnum(c);
    sep = sep || c == '/' || c == '\\';
    // Tokens of digits and slashes alone, such as "12/05" or "1/2", are not paths.
    other = other || !(c == '/' || is_digit(c));
  }
  const size_t at = core.find('@');
  if (scheme_ok) replaced = mask_secret_token(redact_url(core, x));
  else if (alnum && (sep || (core.starts_with('~') && core.size() >= 2)) && other)
    replaced = "[path]" + line_suffix(core);
  else if (at != std::string_view::npos && at > 0 && at + 1 < core.size() &&
           is_alnum(to_u32(core.substr(at + 1, 4)).front()))
    replaced = "[email]";
  else replaced = mask_secret_token(core);
  return replaced + std::string(trail);
}

// Cuts the text into alternating runs of token and other characters; the other runs are copied
// unchanged.
std::string redact_plain_text(std::string_view s) {
  const U32 chars = to_u32(s);
  std::string out;
  size_t i = 0;
  while (i < chars.size()) {
    const bool token = is_token_char(chars[i]);
    size_t j = i;
    while (j < chars.size() && is_token_char(chars[j]) == token) ++j;
    const std::string run = to_utf8(U32View(chars).substr(i, j - i));
    out += token ? redact_token(run) : run;
    i = j;
  }
  return out;
}

std::string redact_report_text(std::string_view input, size_t limit) {
  std::string text(input);
  // The length test keeps a home of "/" from turning each slash into "~".
  if (auto home = text::env_text("HOME"); home && home->size() >= 2) {
    size_t at = 0;
    while ((at = text.find(*home, at)) != std::string::npos) {
      text.replace(at, home->size(), "~");
      at += 1;
    }
  }
  // Tokens of a known form go whole first: the passes below cut texts at
  // dots and slashes, and would leave a piece of one behind.
  text = secret_redaction::redact_whole_forms(text);
  const U32 d = secret_value_pass(to_u32(text));
  const size_t m = d.size();
  std::string out;
  U32 plain;
  // Flushes the waiting plain text before the replacement, so the output keeps the order of the
  // input.
  auto push = [&](const std::string& replaced) {
    if (!plain.empty()) out += redact_plain_text(to_utf8(plain));
    plain.clear();
    out += replaced;
  };
  size_t j = 0;
  while (j < m) {
    const bool first = j == 0;
    // Taken from the source text, not the output, so it is right after a replacement too.
    const char32_t prev = first ? 0 : d[j - 1];
    const bool url_start_ok = first || !(is_ascii_alnum(prev) || one_of(prev, U"+-."));
    const bool path_start_ok = first || !(is_path_char(prev) || prev == '/' || prev == '\\');
    const char32_t ch = d[j];
    // A quote after a letter or digit is an apostrophe, as in "don't", and opens nothing.
    if ((ch == '"' || ch == '\'' || ch == '`') && (first || !is_alnum(prev))) {
      size_t r = j + 1;
      while (r < m && d[r] != ch && d[r] != '\n') ++r;
      if (r < m && d[r] == ch) {
        const U32View content = U32View(d).substr(j + 1, r - j - 1);
        bool sep = false, alnum = false;
        for (char32_t c : content) {
          sep = sep || c == '/' || c == '\\';
          alnum = alnum || is_alnum(c);
        }
        // Quoted text with a separator is replaced whole. A quoted URL is left to the URL branch,
        // which can keep its host.
        if (!content.empty() && sep && alnum && content.find(U"://") == U32View::npos) {
          std::string q;
          append_utf8(q, ch);
          push(q + "[path]" + q);
          j = r + 1;
          continue;
        }
      }
    }
    if (url_start_ok) {
      size_t e = j;
      while (e < m && (is_ascii_alnum(d[e]) || one_of(d[e], U"+-."))) ++e;
      if (e - j >= 2 && is_ascii_letter(d[j]) && e + 3 <= m && U32View(d).substr(e, 3) == U"://") {
        if (word_at(d, j, "file") && e - j == 4) {
          auto taken = take_path(d, j, e + 3);
          push(taken.replacement);
          plain += taken.rest;
          j = taken.end;
          continue;
        }
        size_t end0 = e + 3;
        while (end0 < m && !is_space(d[end0]) && !one_of(d[end0], U"\"'<>`")) ++end0;
        size_t end = end0;
        while (end > e + 3) {
          const char32_t last = d[end - 1];
          if (one_of(last, U".,;:!?")) {
            --end;
            continue;
          }
          if (last == ')') {
            size_t open = 0, close = 0;
            for (size_t x = j; x < end; ++x) {
              open += d[x] == '(';
              close += d[x] == ')';
            }
            if (close > open) {
              --end;
              continue;
            }
          }
          break;
        }
        push(mask_secret_token(redact_url(to_utf8(U32View(d).substr(j, end - j)), e - j)));
        plain.append(U32View(d).substr(end, end0 - end));
        j = end0;
        continue;
      }
    }
    if (path_start_ok) {
      auto at = [&](size_t k) -> char32_t { return j + k < m ? d[j + k] : 0; };
      const bool has1 = j + 1 < m, has2 = j + 2 < m;
      // A slash needs a path character behind it, so a lone "/" between blanks stays plain text.
      const bool starts = (ch == '/' && has1 && is_path_char(at(1))) ||
                          (ch == '/' && has2 && at(1) == '/' && is_path_char(at(2))) ||
                          (ch == '\\' && has2 && at(1) == '\\' && is_path_char(at(2))) ||
                          (ch == '~' && has1 && (at(1) == '/' || at(1) == '\\')) ||
                          (is_ascii_letter(ch) && has2 && at(1) == ':' && (at(2) == '/' || at(2) == '\\'));
      if (starts) {
        auto taken = take_path(d, j, j);
        push(taken.replacement);
        plain += taken.rest;
        j = taken.end;
        continue;
      }
    }
    plain.push_back(ch);
    ++j;
  }
  if (!plain.empty()) out += redact_plain_text(to_utf8(plain));
  // Then the credential detectors every outgoing text goes through.
  out = secret_redaction::redact_secrets(out, secret_redaction::PrefixCase::exact);
  // The cut comes last and counts code points; an earlier one could shorten a secret until the
  // tests above no longer knew it.
  const U32 joined = to_u32(out);
  if (joined.size() <= limit) return out;
  return to_utf8(U32View(joined).substr(0, limit)) + "…";
}

}  // namespace ondrel::redact

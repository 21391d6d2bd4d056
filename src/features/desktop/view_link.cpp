/*
 * Judges an address by its text alone, without looking up the name. The host is cut out of the
 * URL, checked against local names and split into labels; each label goes through valid_label,
 * which passes the part after "xn--" on to punycode_valid. The first check that fails ends the
 * test with false.
 */
#include "features/desktop/view_link.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace ondrel {

bool punycode_valid(std::string_view input) {
  // RFC 3492 decoding, only to see that it succeeds.
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72, initial_n = 128;
  constexpr uint32_t maxint = 0x7FFFFFFF;
  size_t dash = input.rfind('-');
  size_t basic = dash == std::string_view::npos ? 0 : dash;
  for (size_t i = 0; i < basic; ++i)
    if (static_cast<unsigned char>(input[i]) >= 0x80) return false;
  size_t pos = dash == std::string_view::npos ? 0 : dash + 1;
  if (pos >= input.size()) return false;  // no encoded digit
  // The delimiter ends the basic code points only when there are some: a
  // leading one is read as a digit (and is none).
  if (basic == 0) pos = 0;
  uint32_t n = initial_n, bias = initial_bias, i = 0, out = static_cast<uint32_t>(basic);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
  };
  auto adapt = [&](uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  // Trace of "mnchen-3ya": 6 plain letters, then the digits 29, 24 and 0. They give i = 29 + 24 *
  // 35 = 869; with 7 characters out, n = 128 + 869 / 7 = 252 (U+00FC), inserted at 869 % 7 = 1.
  while (pos < input.size()) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = base;; k += base) {
      if (pos >= input.size()) return false;
      int d = digit(input[pos++]);
      if (d < 0) return false;
      // The limit is tested by division before the sum is made, so i cannot wrap around.
      if (static_cast<uint32_t>(d) > (maxint - i) / w) return false;
      i += static_cast<uint32_t>(d) * w;
      uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (static_cast<uint32_t>(d) < t) break;
      if (w > maxint / (base - t)) return false;
      w *= base - t;
    }
    ++out;
    bias = adapt(i - oldi, out, oldi == 0);
    if (i / out > maxint - n) return false;
    n += i / out;
    i %= out;
    // Surrogates and values past the end of Unicode are no characters, even when the digits
    // decode.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    ++i;
  }
  return true;
}

namespace {

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  if (l.starts_with("xn--") && !punycode_valid(l.substr(4))) return false;
  return true;
}

bool numeric_label(std::string_view l) {
  auto all = [](std::string_view s, auto pred) {
    if (s.empty()) return false;
    for (char c : s)
      if (!pred(c)) return false;
    return true;
  };
  if (all(l, [](char c) { return c >= '0' && c <= '9'; })) return true;
  return l.starts_with("0x") &&
         (l.size() == 2 || all(l.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }));
}

}  // namespace

bool view_link_allowed(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  if (!url.starts_with("https://")) return false;
  std::string_view rest = url.substr(8);
  std::string_view hostpart = rest.substr(0, rest.find_first_of("/?#"));
  // An "@" would put a user name before the real host, brackets hold IPv6 addresses, and browsers
  // read a backslash as a slash.
  if (hostpart.find_first_of("@[\\]") != std::string_view::npos) return false;
  std::string_view hostname = hostpart;
  if (auto colon = hostpart.find(':'); colon != std::string_view::npos) {
    // An empty port, as in "example.com:", is refused too.
    if (hostpart.substr(colon + 1) != "443") return false;
    hostname = hostpart.substr(0, colon);
  }
  std::string host = text::ascii_lower(hostname);
  if (host.size() > 253) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  // The dot in front lets the bare name "home.arpa" match; it has two labels and would pass the
  // count further down.
  std::string dotted = "." + host;
  for (const char* bad : {".localdomain", ".local", ".internal", ".home.arpa", ".lan", ".intranet"})
    if (dotted.ends_with(bad)) return false;
  std::vector<std::string_view> labels;
  std::string_view h(host);
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    // Empty labels are kept, so "a..b" and a name with a trailing dot fail in valid_label.
    labels.push_back(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return false;
  for (auto l : labels)
    if (!valid_label(l)) return false;
  return !numeric_label(labels.back());
}

}  // namespace ondrel

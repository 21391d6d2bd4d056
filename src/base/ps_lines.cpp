/*
 * Reads process ids and ages from single text lines, and gives nothing at all when one wanted word
 * is missing or malformed. Both parsers cut the leading words off as views into the caller's text
 * and convert them with one strict number reader; the age is first split at "-" and ":". Words
 * after the wanted ones are ignored.
 */
#include "base/ps_lines.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace ondrel {

namespace {

// Up to `n` words of the line, split at runs of Unicode white space.
std::vector<std::string_view> first_words(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size() && out.size() < n) {
    auto step = text::decode_utf8(line, i);
    // Stepping at least one byte keeps the loop moving; a byte that does not decode counts as part
    // of a word.
    const size_t len = step.len ? step.len : 1;
    if (step.ok && text::is_unicode_space(step.cp)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that reaches the end of the line has no white space after it to close it.
  if (start != std::string_view::npos && out.size() < n) out.push_back(line.substr(start));
  return out;
}

// from_chars does not accept a "+", so one is removed first. The whole word must be used up:
// "12x", "++5" and, for 32 bits, "4294967296" all give none.
template <class T>
std::optional<T> plain_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "2-03:04:05" gives 172800 + 10800 + 240 + 5 = 183845 and "05:07" gives 307. A lone "42", four
// pieces or an empty piece as in "1::2" give none.
std::optional<uint64_t> elapsed_seconds(std::string_view t) {
  uint64_t days = 0;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    auto d = plain_number<uint64_t>(t.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    t = t.substr(dash + 1);
  }
  std::vector<uint64_t> pieces;
  for (size_t start = 0;;) {
    size_t colon = t.find(':', start);
    auto v = plain_number<uint64_t>(t.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!v) return std::nullopt;
    pieces.push_back(*v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The program never prints a sum past 64 bits; such a line wraps.
  if (pieces.size() == 2) return days * 86400 + pieces[0] * 60 + pieces[1];
  if (pieces.size() == 3) return days * 86400 + pieces[0] * 3600 + pieces[1] * 60 + pieces[2];
  return std::nullopt;
}

}  // namespace

std::optional<ProcessAge> parse_process_age_line(std::string_view line) {
  auto words = first_words(line, 3);
  if (words.size() < 3) return std::nullopt;
  auto pid = plain_number<uint32_t>(words[0]);
  auto ppid = plain_number<uint32_t>(words[1]);
  auto elapsed = elapsed_seconds(words[2]);
  if (!pid || !ppid || !elapsed) return std::nullopt;
  return ProcessAge{*pid, *ppid, *elapsed};
}

std::optional<std::pair<uint32_t, uint32_t>> parse_number_pair_line(std::string_view line) {
  auto words = first_words(line, 2);
  if (words.size() < 2) return std::nullopt;
  auto a = plain_number<uint32_t>(words[0]);
  auto b = plain_number<uint32_t>(words[1]);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace ondrel

// Reading host output: lines and plain decimal numbers.
#pragma once

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace ondrel {

// The lines of a text, cut at line feeds, each without a final carriage
// return; a last piece without a line feed counts when it is not empty.
inline std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// An unsigned decimal: an optional "+", then digits only, without overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + digit);
  }
  return v;
}

}  // namespace ondrel

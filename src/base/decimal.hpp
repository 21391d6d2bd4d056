// Reading the unsigned decimal counts that companion and git outputs carry.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ondrel {

// Digits only, with one optional leading "+"; none on anything else or an
// overflow of 64 bits.
inline std::optional<uint64_t> read_decimal_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace ondrel

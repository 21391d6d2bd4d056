// Hostile JSON texts for every reader of outside text: documents nested far
// deeper than a reader takes, which would exhaust the stack of any code that
// walks them (copying, printing) once they had been built.
#pragma once

#include <cstddef>
#include <string>

namespace ondrel::testing {

// Deep enough to overflow the stack of a recursive walk many times over.
inline constexpr std::size_t kHostileDepth = 200'000;

// `levels` arrays, each inside the one before: "[[[]]]" for 3.
inline std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `levels` objects, each the value of key "a" of the one before:
// {"a":{"a":{}}} for 3.
inline std::string nested_objects(std::size_t levels) {
  std::string out;
  out.reserve(levels * 6);
  for (std::size_t i = 1; i < levels; ++i) out += "{\"a\":";
  if (levels > 0) out += "{}";
  out.append(levels > 0 ? levels - 1 : 0, '}');
  return out;
}

}  // namespace ondrel::testing

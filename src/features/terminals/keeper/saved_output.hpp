// A keeper's saved output: the last `limit` bytes its terminal printed,
// given to each new connection. Kept in a buffer that grows to the limit
// and then turns in place, so a flood's read costs one copy of its bytes
// and never moves what is already saved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ondrel::keeper {

class SavedOutput {
 public:
  explicit SavedOutput(size_t limit) : limit_(limit) {}

  void append(std::string_view bytes) {
    if (limit_ == 0) return;
    if (bytes.size() >= limit_) {
      buf_.assign(bytes.substr(bytes.size() - limit_));
      start_ = 0;
      return;
    }
    if (buf_.size() < limit_) {
      const size_t n = std::min(limit_ - buf_.size(), bytes.size());
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    // Full: the oldest bytes are written over.
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), limit_ - start_);
      std::memcpy(buf_.data() + start_, bytes.data(), n);
      start_ = (start_ + n) % limit_;
      bytes.remove_prefix(n);
    }
  }

  // The saved bytes, oldest first.
  std::string bytes() const {
    if (start_ == 0) return buf_;
    std::string out;
    out.reserve(buf_.size());
    out.append(buf_, start_);
    out.append(buf_, 0, start_);
    return out;
  }

 private:
  size_t limit_;
  std::string buf_;
  size_t start_ = 0;  // the oldest byte, once the buffer is full
};

// Whether a control sequence (its parameter and intermediate bytes and its
// final byte) asks the terminal for an answer: what it is (primary,
// secondary and tertiary attributes, its version), where the cursor is or
// how it stands, a mode's state, the window's size, the keyboard protocol.
inline bool asks_terminal(std::string_view params, std::string_view inter, char final) {
  const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (inter == "$") return final == 'p';
  if (!inter.empty()) return false;
  const char lead = params.empty() ? '\0' : params.front();
  switch (final) {
    case 'c': return digits(lead == '>' || lead == '=' ? params.substr(1) : params);
    case 'n': return params == "5" || params == "6" || lead == '?';
    case 'q': return lead == '>';
    case 'u': return params == "?";
    case 't':
      return params == "11" || params == "13" || params == "14" || params == "14;2" || params == "16" ||
             params == "18" || params == "19" || params == "20" || params == "21";
    default: return false;
  }
}

// The saved output without the program's questions to its terminal (the
// control sequences above, colour and other queries in OSC strings, and
// capability requests): a new connection's terminal would answer them
// again, and the program, which asked long before, would read the answers
// as keys typed (an Escape that dismisses what it asks the person).
inline std::string without_terminal_queries(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\x1b' || i + 1 >= in.size() || (in[i + 1] != '[' && in[i + 1] != ']' && in[i + 1] != 'P')) {
      out += in[i++];
      continue;
    }
    const char kind = in[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < in.size() && in[j] >= 0x30 && in[j] <= 0x3f) ++j;
      const size_t params_end = j;
      while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2f) ++j;
      if (j >= in.size()) {
        out.append(in.substr(i));
        break;
      }
      if (!asks_terminal(in.substr(i + 2, params_end - i - 2), in.substr(params_end, j - params_end), in[j]))
        out.append(in.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    // An OSC or DCS string, up to BEL (OSC only) or ST.
    size_t end = i + 2;
    size_t ending = 0;
    for (; end < in.size(); ++end) {
      if (kind == ']' && in[end] == '\x07') {
        ending = 1;
        break;
      }
      if (in[end] == '\x1b' && end + 1 < in.size() && in[end + 1] == '\\') {
        ending = 2;
        break;
      }
    }
    if (ending == 0) {
      out.append(in.substr(i));
      break;
    }
    const std::string_view body = in.substr(i + 2, end - i - 2);
    const bool query = kind == ']' ? body.ends_with(";?") : body.starts_with("+q") || body.starts_with("$q");
    if (!query) out.append(in.substr(i, end + ending - i));
    i = end + ending;
  }
  return out;
}

}  // namespace ondrel::keeper

#include "features/plugins/claude_file.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace ondrel::plugins {

namespace {

bool wanted_key(const std::vector<std::string>& wanted, const std::string& k) {
  return std::find(wanted.begin(), wanted.end(), k) != wanted.end();
}

// The library's reader events for the whole text, building only the server
// table and the wanted projects' entries.
class ClaudeFileReader : public nlohmann::json_sax<Json> {
 public:
  explicit ClaudeFileReader(const std::vector<std::string>& wanted) : wanted_(wanted) {}

  bool null() override { return value() || builder.null(); }
  bool boolean(bool v) override { return value() || builder.boolean(v); }
  bool number_integer(number_integer_t v) override { return value() || builder.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return value() || builder.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& t) override { return value() || builder.number_float(v, t); }
  bool string(string_t& v) override { return value() || builder.string(v); }
  bool binary(binary_t& v) override { return value() || builder.binary(v); }
  bool start_object(std::size_t n) override { return open() || builder.start_object(n); }
  bool start_array(std::size_t n) override { return open() || builder.start_array(n); }
  bool end_object() override { return close() || builder.end_object(); }
  bool end_array() override { return close() || builder.end_array(); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      top_key_ = k;
      skip_next_ = k != "mcpServers" && k != "projects";
    } else {
      skip_next_ = depth_ == 2 && top_key_ == "projects" && !wanted_key(wanted_, k);
    }
    return skip_next_ || builder.key(k);
  }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& ex) override {
    return builder.parse_error(at, token, ex);
  }

  json::ValueBuilder builder;

 private:
  // true when the value is passed over
  bool value() {
    if (skip_ > 0) return true;
    bool passed = skip_next_;
    skip_next_ = false;
    return passed;
  }
  bool open() {
    if (skip_ > 0 || skip_next_) {
      ++skip_;
      skip_next_ = false;
      return true;
    }
    ++depth_;
    return false;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    return false;
  }

  const std::vector<std::string>& wanted_;
  std::string top_key_;
  int depth_ = 0;
  int skip_ = 0;
  bool skip_next_ = false;
};

// Checks JSON values and passes over them without building anything. It is
// at least as strict as the library's reader (strings, escapes, surrogate
// pairs, UTF-8, number grammar and range, literals), so a text it takes the
// library takes too; where it is stricter the full reader decides.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  const char* at() const { return p_; }
  bool done() const { return p_ == end_; }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // A string from its opening quote; `plain` tells that it holds no escape.
  bool string(bool& plain) {
    plain = true;
    if (!eat('"')) return false;
    while (p_ < end_) {
      skip_plain_bytes();
      if (p_ == end_) break;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        plain = false;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }

  // A member name, decoded.
  std::optional<std::string> key() {
    const char* start = p_;
    bool plain = false;
    if (!string(plain)) return std::nullopt;
    if (plain) return std::string(start + 1, p_ - 1);
    Json k = Json::parse(start, p_, nullptr, false);
    if (!k.is_string()) return std::nullopt;
    return k.get<std::string>();
  }

  // One whole value of any kind, nested ones included, without recursion.
  bool value() {
    std::vector<char> open;  // the closing brackets still owed
    for (;;) {
      ws();
      bool closed = true;
      switch (peek()) {
        case '{':
          ++p_;
          ws();
          if (!eat('}')) {
            open.push_back('}');
            if (!member_name()) return false;
            closed = false;
          }
          break;
        case '[':
          ++p_;
          ws();
          if (!eat(']')) {
            open.push_back(']');
            closed = false;
          }
          break;
        case '"': {
          bool plain = false;
          if (!string(plain)) return false;
          break;
        }
        case 't':
          if (!word("true")) return false;
          break;
        case 'f':
          if (!word("false")) return false;
          break;
        case 'n':
          if (!word("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      if (!closed) continue;
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (eat(',')) {
          if (open.back() == '}' && !member_name()) return false;
          break;
        }
        if (!eat(open.back())) return false;
        open.pop_back();
      }
    }
  }

 private:
  // Passes over plain string bytes eight at a time: none of them a quote, a
  // backslash, a control character or part of a multi-byte sequence. The
  // tests may stop early, never late.
  void skip_plain_bytes() {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    while (end_ - p_ >= 8) {
      uint64_t x = 0;
      std::memcpy(&x, p_, 8);
      if ((x & kHigh) || has_zero(x ^ (kOnes * '"')) || has_zero(x ^ (kOnes * '\\')) ||
          ((x - kOnes * 0x20) & ~x & kHigh))
        return;
      p_ += 8;
    }
  }

  bool member_name() {
    ws();
    bool plain = false;
    if (!string(plain)) return false;
    ws();
    return eat(':');
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // The grammar, and a value the library's reader would hold as a finite
  // double (out of range either way goes to the full reader).
  bool number() {
    const char* start = p_;
    eat('-');
    if (!eat('0')) {
      if (!(p_ < end_ && *p_ >= '1' && *p_ <= '9')) return false;
      digits();
    }
    if (eat('.') && !digits()) return false;
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    if (!exponent && p_ - start <= 300) return true;
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    return r.ec == std::errc() && r.ptr == p_;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': {
        int u = hex4();
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
        if (u < 0xD800 || u > 0xDBFF) return true;
        if (!eat('\\') || !eat('u')) return false;
        int low = hex4();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default: return false;
    }
  }

  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing
  // past U+10FFFF.
  bool utf8() {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return b(i) >= lo && b(i) <= hi;
    };
    unsigned char c = b(0);
    std::ptrdiff_t left = end_ - p_;
    std::ptrdiff_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = left >= 2 && cont(1) ? 2 : 0;
    else if (c == 0xE0) n = left >= 3 && cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = left >= 3 && cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xED) n = left >= 3 && cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c == 0xF0) n = left >= 4 && cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = left >= 4 && cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) n = left >= 4 && cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    p_ += n;
    return n > 0;
  }

  const char* p_;
  const char* end_;
};

// Hands one value the scanner has checked to the builder, as the member `k`.
bool build_member(json::ValueBuilder& b, std::string k, const char* from, const char* to) {
  return b.key(k) && Json::sax_parse(from, to, &b);
}

// The quick pass: walks the top level and the projects by hand and builds
// only what is wanted. Nothing when the text is not plainly an object of
// that shape or anything does not check: the full reader then decides.
std::optional<Json> quick_members(std::string_view text, const std::vector<std::string>& wanted) {
  constexpr auto kUnknown = static_cast<std::size_t>(-1);
  Scanner s(text);
  json::ValueBuilder b;
  s.ws();
  if (!s.eat('{') || !b.start_object(kUnknown)) return std::nullopt;
  s.ws();
  if (!s.eat('}')) {
    for (;;) {
      s.ws();
      auto k = s.key();
      s.ws();
      if (!k || !s.eat(':')) return std::nullopt;
      s.ws();
      const char* from = s.at();
      if (*k == "mcpServers") {
        if (!s.value() || !build_member(b, *k, from, s.at())) return std::nullopt;
      } else if (*k == "projects") {
        if (!s.eat('{') || !b.key(*k) || !b.start_object(kUnknown)) return std::nullopt;
        s.ws();
        if (!s.eat('}')) {
          for (;;) {
            s.ws();
            auto p = s.key();
            s.ws();
            if (!p || !s.eat(':')) return std::nullopt;
            s.ws();
            const char* at = s.at();
            if (!s.value()) return std::nullopt;
            if (wanted_key(wanted, *p) && !build_member(b, *p, at, s.at())) return std::nullopt;
            s.ws();
            if (s.eat(',')) continue;
            if (s.eat('}')) break;
            return std::nullopt;
          }
        }
        if (!b.end_object()) return std::nullopt;
      } else if (!s.value()) {
        return std::nullopt;
      }
      s.ws();
      if (s.eat(',')) continue;
      if (s.eat('}')) break;
      return std::nullopt;
    }
  }
  if (!b.end_object()) return std::nullopt;
  s.ws();
  if (!s.done() || !b.error.empty()) return std::nullopt;
  return std::move(b.root);
}

}  // namespace

std::expected<Json, std::string> read_claude_members_full(std::string_view text,
                                                          const std::vector<std::string>& wanted) {
  ClaudeFileReader reader(wanted);
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::unexpected(reader.builder.error);
  return std::move(reader.builder.root);
}

std::expected<Json, std::string> read_claude_members(std::string_view text, const std::vector<std::string>& wanted) {
  if (auto quick = quick_members(text, wanted)) return std::move(*quick);
  return read_claude_members_full(text, wanted);
}

}  // namespace ondrel::plugins

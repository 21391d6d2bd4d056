#include "shell/bridge_message.hpp"

#include <sodium.h>

#include "base/text.hpp"

namespace ondrel::shell {

namespace {

// The UTF-16 unit of the escape "\uXXXX" that begins at `at`, or none.
std::optional<char16_t> escaped_unit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  char16_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    char c = s[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    unit = static_cast<char16_t>(unit * 16 + digit);
  }
  return unit;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// JSON text with the escape of every unpaired UTF-16 surrogate written as
// \ufffd. A backslash stands only inside a string and begins an escape, so
// stepping from escape to escape never takes an escaped backslash for one.
std::string mend_unpaired_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    auto unit = escaped_unit(s, i);
    if (!unit) {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      if (auto next = escaped_unit(s, i + 6); next && is_low_surrogate(*next)) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) out += "\\ufffd";
    else out.append(s.substr(i, 6));
    i += 6;
  }
  return out;
}

}  // namespace

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text, std::string_view token) {
  // JSON.stringify writes an unpaired surrogate as an escape, which the
  // reader refuses; bytes that are not UTF-8 it refuses too.
  auto parsed = json::parse(mend_unpaired_surrogates(text::utf8_lossy(text)));
  if (!parsed && parsed.error() == json::kTooDeep) return std::unexpected(std::move(parsed.error()));
  auto token_ok = [&] {
    if (!parsed || !parsed->is_object()) return false;
    auto t = parsed->find("t");
    if (t == parsed->end() || !t->is_string()) return false;
    const auto& got = t->get_ref<const std::string&>();
    return got.size() == token.size() && sodium_memcmp(got.data(), token.data(), token.size()) == 0;
  };
  if (!token_ok() || !parsed->contains("c") || !(*parsed)["c"].is_string())
    return std::unexpected(std::string(kNotThePage));
  BridgeCall call;
  call.command = (*parsed)["c"].get<std::string>();
  if (!(*parsed)["b"].is_boolean() || !(*parsed)["b"].get<bool>()) {
    Json& args = (*parsed)["a"];
    call.body = args.is_null() ? Json::object() : std::move(args);
  }
  return call;
}

std::string bridge_failure(std::string_view sentence, ErrorCode code) {
  return json::dump(Json{{"message", sentence}, {"code", code_name(code)}});
}

}  // namespace ondrel::shell

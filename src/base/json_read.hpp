// Typed reads of parsed JSON values with the reader's own error texts
// ("invalid type: string \"x\", expected u32"). Command arguments, record
// readers and companion-tool answers all go through these.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

// The JSON value's own members are compiled once, in json_read.cpp, rather
// than in every file that uses them.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace ondrel {

using Json = nlohmann::ordered_json;

namespace json {

// How the reader tells a found value in an error: null, boolean `true`,
// integer `5`, floating point `6.0`, string "x", sequence, map.
std::string describe_found(const Json& v);

std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value_integer(std::string_view number_text, std::string_view expected);

// The digits of a whole number too large for 64 bits, which the parser
// keeps as a floating point value; none for any other value.
std::optional<std::string> whole_past_64_bits(const Json& v);

// Serialises with invalid UTF-8 replaced by U+FFFD instead of throwing.
std::string dump(const Json& v, int indent = -1);

// The deepest nesting of arrays and objects read from any text. Copying,
// printing and comparing a value recurse once per level, so a document from
// outside nested deeper would end the process there; it is refused while it
// is read instead, before any of it is built.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::string_view kTooDeep = "the JSON nests arrays and objects more than 256 levels deep";

// Builds a value from the library's reader events (Json::sax_parse) for
// every reader of JSON text: the array or object that would open past
// kMaxDepth stops the reading with `too_deep` as the error, before it is
// built. A reader that notes more (places, every member) overrides the
// events and calls these.
class ValueBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit ValueBuilder(std::string_view too_deep = kTooDeep) : too_deep_(too_deep) {}

  bool null() override;
  bool boolean(bool b) override;
  bool number_integer(number_integer_t n) override;
  bool number_unsigned(number_unsigned_t n) override;
  bool number_float(number_float_t n, const string_t& text) override;
  bool string(string_t& s) override;
  bool binary(binary_t& b) override;
  bool start_object(std::size_t size) override;
  bool start_array(std::size_t size) override;
  bool end_object() override;
  bool end_array() override;
  // A key given twice keeps its later value in the place of the first, as
  // the library's own reader does, and sets repeated_key.
  bool key(string_t& k) override;
  // The library's sentence becomes `error`.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) override;

  Json root;
  std::string error;
  bool repeated_key = false;

 protected:
  // The object the next member goes into, and the place that member's value
  // fills: a reader that keeps repeated keys adds the member itself and
  // points `member` at its value.
  Json::object_t& open_object() { return *stack_.back()->get_ptr<Json::object_t*>(); }
  Json* member = nullptr;

 private:
  Json* put(Json v);
  bool place(Json v);
  bool open(Json v);

  std::string_view too_deep_;
  std::vector<Json*> stack_;
};

// Parses text; a syntax error comes back as the reader's sentence, nesting
// past kMaxDepth as kTooDeep. A key given twice in one object keeps its
// later value; `repeats_a_key`, when given, tells whether any key was.
std::expected<Json, std::string> parse(std::string_view text, bool* repeats_a_key = nullptr);

// Takes every reader event and keeps only the reader's sentence for a
// syntax error; a reader that looks at some events overrides those.
class SyntaxCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  std::string error;
};

// Whether text is JSON, with the reader's sentence for its first syntax
// error. Nothing is built, so any depth of nesting is taken.
std::expected<void, std::string> check(std::string_view text);

// Specialised by kinds of types that read_as reads through a reader of
// their own: `static std::expected<T, std::string> read(const Json&)`.
template <class T>
struct JsonReader;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V>
struct is_string_map<std::map<std::string, V>> : std::true_type {};

template <class T>
constexpr std::string_view int_kind() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

// Reads a whole number of kind T; fractional numbers and other kinds are
// refused, whole numbers outside T's range give "invalid value".
template <class T>
std::expected<T, std::string> read_integer(const Json& v) {
  constexpr auto kind = int_kind<T>();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value_integer(std::to_string(n), kind));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return std::unexpected(invalid_value_integer(std::to_string(n), kind));
      if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value_integer(std::to_string(n), kind));
    } else {
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value_integer(std::to_string(n), kind));
    }
    return static_cast<T>(n);
  }
  if (auto digits = whole_past_64_bits(v)) return std::unexpected(invalid_value_integer(*digits, kind));
  return std::unexpected(invalid_type(v, kind));
}

// Reads a value as T: std::string, bool, an integer type, double, Json (any
// value as it stands), std::vector<U>, std::map<std::string, U> (an object)
// or std::optional<U> (null = none).
template <class T>
std::expected<T, std::string> read_as(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = TRY(read_as<typename T::value_type>(v));
    return T{std::move(inner)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(v);
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& el : v) {
      auto item = TRY(read_as<typename T::value_type>(el));
      out.push_back(std::move(item));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    T out;
    for (const auto& [key, el] : v.items()) {
      auto item = TRY(read_as<typename T::mapped_type>(el));
      out.emplace(key, std::move(item));
    }
    return out;
  } else if constexpr (requires { T::read(v); }) {
    // Types with a static `read(const Json&)` returning expected<T, string>.
    return T::read(v);
  } else {
    // Types with a JsonReader specialisation, such as the shared records
    // (records/record.hpp).
    return JsonReader<T>::read(v);
  }
}

// Text of a JSON string; every other kind is refused, never converted.
std::expected<std::string, std::string> json_value_text(const Json& v);

// The first content block whose `type` is the string "tool_result" and whose
// `tool_use_id` is a string equal to `id`; null when none is. Blocks without
// those keys, or with other kinds of value under them, are passed over.
const Json* find_tool_result(std::span<const Json> blocks, std::string_view id);

// The value down a path of object keys; null when the path runs into
// anything but an object (a list, a number) or a key that is missing.
const Json* member_at(const Json& v, std::initializer_list<const char*> path);

}  // namespace json
}  // namespace ondrel

// One reader and writer for the program's JSON records.
//
// A record is a plain struct that names itself and lists its fields in
// declared order:
//
//   struct Host {
//     std::string alias;
//     std::string label;
//     NoProxy no_proxy = NoProxy::mark;
//
//     static constexpr std::string_view record_name = "Host";
//     static constexpr std::size_t array_min = 1;   // shortest array form
//     static constexpr auto fields() {
//       return std::tuple{required("alias", &Host::alias), field("label", &Host::label),
//                         field("no_proxy", &Host::no_proxy)};
//     }
//   };
//
// A field that is not required keeps the member's initial value when its key
// is absent. `static constexpr bool refuses_unknown_keys = true;` makes the
// reader fail at the first key it does not know; other records skip such keys.
//
// Field kinds follow the member types: std::string (text), bool, the integer
// types (whole numbers in range), std::vector (list), std::optional (null or
// absent is none), Json (any value, kept as read), a nested record, or a case
// list (an enum with a CaseTexts specialisation).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

// Whether a key is written when its value is empty.
enum class Omit {
  never,       // always written; an optional that holds none is written as null
  when_none,   // an optional left out when it holds none
  when_false,  // a boolean left out when false
  when_empty   // a text or a list left out when empty
};

// A key whose value is always the same boolean, such as the "ok": true of
// an answer that has a failed form beside it.
template <bool V>
struct Always {
  static constexpr bool value = V;
  friend bool operator==(Always, Always) = default;
};
template <class T>
struct is_always : std::false_type {};
template <bool V>
struct is_always<Always<V>> : std::true_type {};

// An object keyed by names, written in key order (std::map<std::string, T>).
template <class T>
struct is_name_map : std::false_type {};
template <class V>
struct is_name_map<std::map<std::string, V>> : std::true_type {};

// An object keyed by names in the order they were added; a name added again
// keeps its first place and takes the later value.
template <class V>
struct OrderedNames : std::vector<std::pair<std::string, V>> {
  using mapped_type = V;
  // Gives `name` the value, in its first place when it is there already.
  void set(std::string name, V value) {
    for (auto& [key, v] : *this)
      if (key == name) {
        v = std::move(value);
        return;
      }
    this->emplace_back(std::move(name), std::move(value));
  }
};
template <class V>
struct is_name_map<OrderedNames<V>> : std::true_type {};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::* member;
  bool required;
  Omit omit;
};

// A field that must be present.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::* member) {
  return {key, member, true, Omit::never};
}

// A field whose absence keeps the member's initial value.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::* member, Omit omit = Omit::never) {
  return {key, member, false, omit};
}

// The texts of a case list, in the enum's order:
//   template <> struct CaseTexts<NoProxy> {
//     static constexpr std::array<std::string_view, 2> texts{"mark", "refuse"};
//   };
template <class E>
struct CaseTexts;

template <class E>
concept CaseList = std::is_enum_v<E> && requires { CaseTexts<E>::texts; };

template <class T>
concept Record = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  { T::array_min } -> std::convertible_to<std::size_t>;
  T::fields();
};

template <CaseList E>
constexpr std::string_view case_text(E e) {
  return CaseTexts<E>::texts[static_cast<std::size_t>(e)];
}

// A failed read: the sentence and the place in the input it is about.
struct ReadError {
  enum class Spot { value, key, end };
  std::string message;
  const Json* at = nullptr;  // the value (or, for `key`, the member's value)
  Spot spot = Spot::value;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

namespace records {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how the reader lists keys
// and cases it would have taken.
std::string expected_one_of(std::span<const std::string_view> names);

ReadError at_value(const Json& v, std::string message);

// " at `hosts[0].no_proxy`": where inside `root` a read failed, so a bad
// field of a large argument can be found; empty when it is `root` itself.
std::string place_in(const Json& root, const ReadError& e);

// Copy of any JSON with repeated keys folded into one: the first key's
// place, the last value (text read with repeats kept holds them).
Json fold_repeated_keys(const Json& v);

using json::is_optional;
using json::is_vector;

template <Record T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

template <Record T>
constexpr std::array<std::string_view, field_count<T>()> field_keys() {
  return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, T::fields());
}

template <Record T>
constexpr bool refuses_unknown() {
  if constexpr (requires { T::refuses_unknown_keys; }) return T::refuses_unknown_keys;
  else return false;
}

template <class T>
ReadResult<T> read_value(const Json& v);

template <CaseList E>
ReadResult<E> read_case(const Json& v) {
  constexpr auto& texts = CaseTexts<E>::texts;
  auto by_text = [&](const std::string& s, const Json& at) -> ReadResult<E> {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) return static_cast<E>(i);
    return std::unexpected(at_value(at, "unknown variant `" + s + "`, expected " + expected_one_of(texts)));
  };
  if (v.is_string()) return by_text(v.get_ref<const std::string&>(), v);
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(at_value(v, "invalid value: map, expected map with a single key"));
    auto it = v.begin();
    auto e = by_text(it.key(), it.value());
    if (!e) return e;
    if (!it.value().is_null()) return std::unexpected(at_value(it.value(), json::invalid_type(it.value(), "unit")));
    return e;
  }
  return std::unexpected(at_value(v, json::invalid_type(v, "string or map")));
}

// Reads one field's value into the record when `index` names it.
template <class R, class... F>
ReadResult<void> read_field_at(std::size_t index, R& out, const Json& v, const std::tuple<F...>& fields) {
  ReadResult<void> result;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (i++ != index) return;
              using M = std::remove_cvref_t<decltype(out.*(f.member))>;
              auto r = read_value<M>(v);
              if (r) out.*(f.member) = std::move(*r);
              else result = std::unexpected(std::move(r.error()));
            }(),
            ...);
      },
      fields);
  return result;
}

template <Record T>
ReadResult<T> read_record_value(const Json& v) {
  constexpr auto fields = T::fields();
  constexpr std::size_t n = field_count<T>();
  constexpr auto keys = field_keys<T>();
  constexpr std::array<bool, n> required_at = std::apply([](auto... f) { return std::array<bool, n>{f.required...}; },
                                                         fields);
  T out{};
  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i)
        if (keys[i] == key) {
          index = i;
          break;
        }
      if (index == n) {
        if constexpr (refuses_unknown<T>())
          return std::unexpected(ReadError{"unknown field `" + key + "`, expected " + expected_one_of(keys),
                                           &it.value(), ReadError::Spot::key});
        continue;
      }
      if (seen[index])
        return std::unexpected(ReadError{"duplicate field `" + key + "`", &it.value(), ReadError::Spot::key});
      seen[index] = true;
      TRY(read_field_at(index, out, it.value(), fields));
    }
    for (std::size_t i = 0; i < n; ++i)
      if (required_at[i] && !seen[i])
        return std::unexpected(ReadError{"missing field `" + std::string(keys[i]) + "`", &v, ReadError::Spot::end});
    return out;
  }
  if (v.is_array()) {
    const std::size_t given = v.size();
    for (std::size_t i = 0; i < given && i < n; ++i) TRY(read_field_at(i, out, v[i], fields));
    if (given < T::array_min)
      return std::unexpected(ReadError{"invalid length " + std::to_string(given) + ", expected struct " +
                                           std::string(T::record_name) + " with " + std::to_string(n) + " elements",
                                       &v, ReadError::Spot::end});
    if (given > n)
      return std::unexpected(ReadError{"invalid length " + std::to_string(given) + ", expected fewer elements in array",
                                       &v, ReadError::Spot::end});
    return out;
  }
  return std::unexpected(at_value(v, json::invalid_type(v, "struct " + std::string(T::record_name))));
}

template <class T>
ReadResult<T> read_value(const Json& v) {
  if constexpr (Record<T>) {
    return read_record_value<T>(v);
  } else if constexpr (CaseList<T>) {
    return read_case<T>(v);
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = TRY(read_value<typename T::value_type>(v));
    return T{std::move(inner)};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(at_value(v, json::invalid_type(v, "a sequence")));
    T out;
    out.reserve(v.size());
    for (const auto& el : v) {
      auto item = TRY(read_value<typename T::value_type>(el));
      out.push_back(std::move(item));
    }
    return out;
  } else if constexpr (is_always<T>::value) {
    if (!v.is_boolean() || v.get<bool>() != T::value)
      return std::unexpected(at_value(v, std::string("invalid value, expected ") + (T::value ? "true" : "false")));
    return T{};
  } else if constexpr (std::is_same_v<T, Json>) {
    return fold_repeated_keys(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = json::json_value_text(v);
    if (!s) return std::unexpected(at_value(v, std::move(s.error())));
    return std::move(*s);
  } else {
    auto r = json::read_as<T>(v);
    if (!r) return std::unexpected(at_value(v, std::move(r.error())));
    return std::move(*r);
  }
}

template <class T>
Json write_value(const T& v) {
  if constexpr (Record<T>) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if constexpr (is_optional<M>::value) {
                  if (f.omit == Omit::when_none && !member) return;
                } else if constexpr (std::is_same_v<M, bool>) {
                  if (f.omit == Omit::when_false && !member) return;
                } else if constexpr (requires { member.empty(); }) {
                  if (f.omit == Omit::when_empty && member.empty()) return;
                }
                out[std::string(f.key)] = write_value(member);
              }(),
              ...);
        },
        T::fields());
    return out;
  } else if constexpr (CaseList<T>) {
    return std::string(case_text(v));
  } else if constexpr (is_optional<T>::value) {
    return v ? write_value(*v) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json out = Json::array();
    for (const auto& el : v) out.push_back(write_value(el));
    return out;
  } else if constexpr (requires {
                         typename T::first_type;
                         typename T::second_type;
                       }) {
    return Json::array({write_value(v.first), write_value(v.second)});
  } else if constexpr (requires { std::variant_size<T>::value; }) {
    return std::visit([](const auto& one) { return write_value(one); }, v);
  } else if constexpr (is_always<T>::value) {
    return Json(T::value);
  } else if constexpr (is_name_map<T>::value) {
    Json out = Json::object();
    for (const auto& [key, el] : v) out[key] = write_value(el);
    return out;
  } else {
    return Json(v);
  }
}

// A document parsed from text with repeated keys kept and the place of every
// value remembered, so a read error can say where it happened.
class PlacedDocument {
 public:
  // The syntax error comes back as a sentence with " at line L column C".
  static std::expected<std::unique_ptr<PlacedDocument>, std::string> parse(std::string_view text);

  const Json& root() const { return root_; }
  // " at line L column C" for the place the error is about.
  std::string place_of(const ReadError& e) const;

  struct Marks;  // byte offsets per value, per key and per container end

 private:
  PlacedDocument() = default;
  Json root_;
  std::string text_;
  std::shared_ptr<Marks> marks_;
};

}  // namespace records

// Reads a record (or a list, an optional or a case list of records) from a
// parsed JSON value. Repeated keys cannot be seen in a parsed value; use
// read_record_text where the text is at hand.
template <class T>
std::expected<T, std::string> read_record(const Json& v) {
  auto r = records::read_value<T>(v);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// Reads from JSON text: a key given twice in a record's object fails, and
// every error ends with " at line L column C".
template <class T>
std::expected<T, std::string> read_record_text(std::string_view text) {
  auto doc = TRY(records::PlacedDocument::parse(text));
  auto r = records::read_value<T>(doc->root());
  if (!r) return std::unexpected(r.error().message + doc->place_of(r.error()));
  return std::move(*r);
}

template <class T>
Json write_record(const T& v) {
  return records::write_value(v);
}

enum class Layout { compact, pretty };

// JSON text of a record: compact for answers and events, pretty (two spaces
// per level) for files people read. Invalid UTF-8 becomes U+FFFD.
template <class T>
std::string record_text(const T& v, Layout layout = Layout::compact) {
  return json::dump(write_record(v), layout == Layout::pretty ? 2 : -1);
}

}  // namespace ondrel

namespace ondrel::json {

// Lets json::read_as (and so the command dispatcher) read records and case
// lists as arguments; an error inside the value names the field it is about.
template <class T>
  requires Record<T> || CaseList<T>
struct JsonReader<T> {
  static std::expected<T, std::string> read(const Json& v) {
    auto r = records::read_value<T>(v);
    if (!r) return std::unexpected(r.error().message + records::place_in(v, r.error()));
    return std::move(*r);
  }
};

}  // namespace ondrel::json

// What a command takes and gives, as its registration declares it: the
// argument keys with the types of the handler's parameters, and the answer's
// type when the handler returns something other than plain JSON. The
// dispatcher refuses a key the contract does not name, and the page's typed
// client (web/src/core/commands.gen.ts) is written from the contracts.
//
// A request of many keys is one parameter whose type lists its keys beside
// its members, in the manner of a record's fields():
//
//   template <> struct CommandArgs<SpawnRequest> {
//     static constexpr auto fields() {
//       return std::tuple{arg("id", &SpawnRequest::id), path_arg("cwd", &SpawnRequest::cwd),
//                         opt("queen", &SpawnRequest::queen), ...};
//     }
//   };
//
// arg: read as the member's type (an optional member may be absent or null);
// opt: absent or null keeps the member's initial value; path_arg: a file or
// folder (a PathArg, refused when it holds a NUL), kept as text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "base/places.hpp"
#include "records/record.hpp"

namespace ondrel {

// One argument of a command: its key, whether it may be left out, and the
// TypeScript text of its type (called only by the client's generator).
struct ArgSpec {
  std::string_view key;
  bool optional = false;
  std::string (*type)() = nullptr;
};

struct CommandContract {
  std::vector<ArgSpec> args;
  // The answer's TypeScript type; none: plain JSON the contract does not describe.
  std::string (*answer)() = nullptr;
};

enum class ArgRead { plain, keep_default, path };

template <class R, class M>
struct ArgField {
  std::string_view key;
  M R::* member;
  ArgRead how;
};

template <class R, class M>
constexpr ArgField<R, M> arg(std::string_view key, M R::* member) {
  return {key, member, ArgRead::plain};
}
template <class R, class M>
constexpr ArgField<R, M> opt(std::string_view key, M R::* member) {
  return {key, member, ArgRead::keep_default};
}
template <class R, class M>
constexpr ArgField<R, M> path_arg(std::string_view key, M R::* member) {
  return {key, member, ArgRead::path};
}

// Specialised for a struct read from a call's whole body, key by key.
template <class T>
struct CommandArgs;

template <class T>
concept ArgRecord = requires { CommandArgs<T>::fields(); };

namespace contract {

enum class Side { in, out };

std::string list_of(std::string item);

template <class T, Side side = Side::in>
std::string ts_type();

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
Json write_answer(const T& v) {
  if constexpr (is_variant<T>::value) return std::visit([](const auto& one) { return write_record(one); }, v);
  else return write_record(v);
}

template <class R, Side side>
std::string record_type() {
  std::string out = "{ ";
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>;
              bool may_miss = side == Side::in ? !f.required : f.omit != Omit::never;
              out += std::string(f.key) + (may_miss ? "?: " : ": ") + ts_type<M, side>() + "; ";
            }(),
            ...);
      },
      R::fields());
  if (out == "{ ") return "Record<string, never>";
  out.pop_back();
  out.pop_back();
  return out + " }";
}

template <class T, Side side>
std::string ts_type() {
  if constexpr (std::is_same_v<T, Json>) {
    return "unknown";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "null";
  } else if constexpr (json::is_optional<T>::value) {
    // An optional of an optional is left out or null: one "| null".
    if constexpr (json::is_optional<typename T::value_type>::value) return ts_type<typename T::value_type, side>();
    else return ts_type<typename T::value_type, side>() + " | null";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, PathArg>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (is_always<T>::value) {
    return T::value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (json::is_vector<T>::value) {
    return list_of(ts_type<typename T::value_type, side>());
  } else if constexpr (is_name_map<T>::value) {
    return "Record<string, " + ts_type<typename T::mapped_type, side>() + ">";
  } else if constexpr (is_pair<T>::value) {
    return "[" + ts_type<typename T::first_type, side>() + ", " + ts_type<typename T::second_type, side>() + "]";
  } else if constexpr (Record<T>) {
    return record_type<T, side>();
  } else if constexpr (is_variant<T>::value) {
    return [&]<class... A>(std::type_identity<std::variant<A...>>) {
      std::string out;
      ((out += (out.empty() ? "" : " | ") + ts_type<A, side>()), ...);
      return out;
    }(std::type_identity<T>{});
  } else if constexpr (CaseList<T>) {
    std::string out;
    for (auto text : CaseTexts<T>::texts) out += (out.empty() ? "\"" : " | \"") + std::string(text) + "\"";
    return out;
  } else if constexpr (requires {
                         { T::ts_type() } -> std::convertible_to<std::string>;
                       }) {
    // A value with a reader of its own that says what it holds.
    return T::ts_type();
  } else {
    // A value with a reader of its own.
    return "unknown";
  }
}

template <class R, class F>
ArgSpec field_spec(const F& f) {
  using M = std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>;
  if (f.how == ArgRead::path) return {f.key, json::is_optional<M>::value, &ts_type<PathArg>};
  return {f.key, f.how == ArgRead::keep_default || json::is_optional<M>::value, &ts_type<M>};
}

template <ArgRecord R>
void add_fields(std::vector<ArgSpec>& out) {
  std::apply([&](const auto&... f) { (out.push_back(field_spec<R>(f)), ...); }, CommandArgs<R>::fields());
}

// The contract of a handler whose parameters are read by hand: the keys and
// the types it reads them as.
template <class... T>
CommandContract of(std::initializer_list<std::string_view> keys) {
  CommandContract c;
  auto k = keys.begin();
  (c.args.push_back({*k++, json::is_optional<T>::value, &ts_type<T>}), ...);
  return c;
}

}  // namespace contract

}  // namespace ondrel

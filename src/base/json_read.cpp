/*
 * Turns JSON text into values and found values into error sentences. parse feeds the library's
 * reader events to a ValueBuilder, which tracks the open containers on a stack and refuses nesting
 * that is too deep, while check runs the same reader without building anything. The describing
 * functions supply the wording for typed reads, and the lookups at the end return pointers into
 * the caller's values, good only as long as those values stay unchanged.
 */
#include "base/json_read.hpp"

#include <cstdio>

// The one instantiation that the header's extern template declaration relies on; without it the
// users of Json would not link.
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace ondrel::json {

namespace {

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Whole values keep one decimal so they still look like floating point: 6 gives "6.0". From 1e16
  // on the shortest form is used instead, so 1e16 gives "1e+16".
  if (d == std::floor(d) && std::fabs(d) < 1e16) {
    std::snprintf(buf, sizeof buf, "%.1f", d);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Prefer the shortest text that reads back to the same value.
    for (int p = 1; p <= 17; ++p) {
      char tmp[64];
      std::snprintf(tmp, sizeof tmp, "%.*g", p, d);
      if (std::strtod(tmp, nullptr) == d) {
        std::snprintf(buf, sizeof buf, "%s", tmp);
        break;
      }
    }
  }
  return buf;
}

// The sentence spells the number out, so changing the limit alone stops the build here.
static_assert(kMaxDepth == 256, "kTooDeep names the limit");

}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    // Goes through dump, so the text comes out quoted and escaped, and invalid UTF-8 in it cannot
    // make the error message itself throw.
    case Json::value_t::string: return "string " + dump(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_found(v) + ", expected " + std::string(expected);
}

std::string invalid_value_integer(std::string_view number_text, std::string_view expected) {
  return "invalid value: integer `" + std::string(number_text) + "`, expected " + std::string(expected);
}

std::optional<std::string> whole_past_64_bits(const Json& v) {
  if (!v.is_number_float()) return std::nullopt;
  // 1e20 gives "100000000000000000000", while 1000.0 gives none, so read_integer reports it as a
  // wrong type rather than a value out of range.
  const double d = v.get<double>();
  // 2^64 and -2^63: every whole number from the text in between is read as
  // an integer.
  if (!std::isfinite(d) || d != std::floor(d) || (d < 18446744073709551616.0 && d > -9223372036854775808.0))
    return std::nullopt;
  // The largest double has 309 digits before the point, which fits with a sign and the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return std::string(buf);
}

std::string dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

bool ValueBuilder::null() { return place(Json(nullptr)); }
bool ValueBuilder::boolean(bool b) { return place(Json(b)); }
bool ValueBuilder::number_integer(number_integer_t n) { return place(Json(n)); }
bool ValueBuilder::number_unsigned(number_unsigned_t n) { return place(Json(n)); }
bool ValueBuilder::number_float(number_float_t n, const string_t&) { return place(Json(n)); }
bool ValueBuilder::string(string_t& s) { return place(Json(std::move(s))); }
bool ValueBuilder::binary(binary_t&) { return false; }  // JSON text holds none
bool ValueBuilder::start_object(std::size_t) { return open(Json::object()); }
bool ValueBuilder::start_array(std::size_t) { return open(Json::array()); }

bool ValueBuilder::end_object() {
  // Only the pointer is dropped; the finished container already stands in its parent or in root.
  stack_.pop_back();
  return true;
}

bool ValueBuilder::end_array() {
  stack_.pop_back();
  return true;
}

bool ValueBuilder::key(string_t& k) {
  // emplace leaves an existing entry in place and returns it, so in {"a":1,"b":2,"a":3} the second
  // "a" points member at the first entry, which then takes 3 and stays ahead of "b".
  auto [at, fresh] = open_object().emplace(std::move(k), Json());
  repeated_key |= !fresh;
  member = &at->second;
  return true;
}

bool ValueBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
  error = ex.what();
  return false;
}

// Puts a value where the reading stands: the root, the end of the open
// array, or the member whose key came last. A container is not moved while a
// value inside it is open, so the pointers on the stack stay good.
Json* ValueBuilder::put(Json v) {
  if (stack_.empty()) {
    root = std::move(v);
    return &root;
  }
  // get_ptr gives null when the open container is an object, and the value then goes to the member
  // that key chose.
  if (auto* items = stack_.back()->get_ptr<Json::array_t*>()) {
    items->push_back(std::move(v));
    return &items->back();
  }
  *member = std::move(v);
  return member;
}

bool ValueBuilder::place(Json v) {
  put(std::move(v));
  return true;
}

bool ValueBuilder::open(Json v) {
  // Tested before put, so with 256 containers open the next one is refused and never attached.
  // Returning false makes sax_parse stop, with error already set.
  if (stack_.size() >= kMaxDepth) {
    error = too_deep_;
    return false;
  }
  // The stack holds the address of the container where it now stands, not of the argument, so
  // later values land in the tree under root.
  stack_.push_back(put(std::move(v)));
  return true;
}

std::expected<void, std::string> check(std::string_view text) {
  // SyntaxCheck accepts every event, so the depth limit of parse does not apply here.
  SyntaxCheck syntax;
  if (!Json::sax_parse(text.begin(), text.end(), &syntax)) return std::unexpected(std::move(syntax.error));
  return {};
}

std::expected<Json, std::string> parse(std::string_view text, bool* repeats_a_key) {
  ValueBuilder builder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  // Set on failure too, and then it covers only the keys read before the reading stopped.
  if (repeats_a_key) *repeats_a_key = builder.repeated_key;
  if (!ok) return std::unexpected(std::move(builder.error));
  return std::move(builder.root);
}

std::expected<std::string, std::string> json_value_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

const Json* member_at(const Json& v, std::initializer_list<const char*> path) {
  // An empty path returns v itself.
  const Json* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

const Json* find_tool_result(std::span<const Json> blocks, std::string_view id) {
  for (const auto& block : blocks) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto use_id = block.find("tool_use_id");
    if (type == block.end() || use_id == block.end()) continue;
    // Must come before get_ref below, which throws when the value is not a string.
    if (!type->is_string() || !use_id->is_string()) continue;
    if (type->get_ref<const std::string&>() == "tool_result" && use_id->get_ref<const std::string&>() == id)
      return &block;
  }
  return nullptr;
}

}  // namespace ondrel::json

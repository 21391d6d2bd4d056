#include "features/queen/schema_check.hpp"

#include <cmath>
#include <string_view>

namespace ondrel {

namespace {

bool has_type(const Json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return true;  // a type this check does not know refuses nothing
}

std::string article(std::string_view type) {
  return (type == "object" || type == "array" || type == "integer") ? "an " + std::string(type)
                                                                    : "a " + std::string(type);
}

std::string place(const std::string& at) { return at.empty() ? "The arguments" : "\"" + at + "\""; }

std::optional<std::string> check(const Json& schema, const Json& value, const std::string& at) {
  if (!schema.is_object()) return std::nullopt;
  if (auto t = schema.find("type"); t != schema.end()) {
    std::vector<std::string> types;
    if (t->is_string()) types.push_back(t->get<std::string>());
    if (t->is_array())
      for (const auto& one : *t)
        if (one.is_string()) types.push_back(one.get<std::string>());
    bool fits = types.empty();
    for (const auto& one : types) fits = fits || has_type(value, one);
    if (!fits) {
      std::string wanted;
      for (size_t i = 0; i < types.size(); ++i)
        wanted += (i == 0 ? "" : i + 1 == types.size() ? " or " : ", ") + article(types[i]);
      return place(at) + " must be " + wanted + ".";
    }
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool listed = false;
    for (const auto& one : *e) listed = listed || one == value;
    if (!listed) {
      std::string names;
      for (const auto& one : *e) names += (names.empty() ? "" : ", ") + json::dump(one);
      return place(at) + " must be one of " + names + ".";
    }
  }
  if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array() && !any->empty()) {
    std::optional<std::string> first;
    for (const auto& one : *any) {
      auto no = check(one, value, at);
      if (!no) {
        first.reset();
        break;
      }
      if (!first) first = no;
    }
    if (first) return first;
  }
  if (value.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array())
      for (const auto& name : *req)
        if (name.is_string() && !value.contains(name.get<std::string>()))
          return "\"" + (at.empty() ? "" : at + ".") + name.get<std::string>() + "\" is required.";
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
      for (const auto& [name, sub] : props->items())
        if (auto v = value.find(name); v != value.end())
          if (auto no = check(sub, *v, at.empty() ? name : at + "." + name)) return no;
  }
  if (value.is_array())
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < value.size(); ++i)
        if (auto no = check(*items, value[i], at + "[" + std::to_string(i) + "]")) return no;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_mismatch(const Json& schema, const Json& value) { return check(schema, value, ""); }

}  // namespace ondrel

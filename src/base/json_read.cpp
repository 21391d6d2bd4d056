#include "base/json_read.hpp"

#include <cstdio>

namespace ondrel::json {

namespace {

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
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

}  // namespace

std::string describe_found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + dump(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_found(v) + ", expected " + std::string(expected);
}

std::string invalid_value_integer(std::string_view number_text, std::string_view expected) {
  return "invalid value: integer `" + std::string(number_text) + "`, expected " + std::string(expected);
}

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::expected<Json, std::string> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> json_value_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

const Json* find_tool_result(std::span<const Json> blocks, std::string_view id) {
  for (const auto& block : blocks) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto use_id = block.find("tool_use_id");
    if (type == block.end() || use_id == block.end()) continue;
    if (!type->is_string() || !use_id->is_string()) continue;
    if (type->get_ref<const std::string&>() == "tool_result" && use_id->get_ref<const std::string&>() == id)
      return &block;
  }
  return nullptr;
}

}  // namespace ondrel::json

#include "features/queen/catalogue.hpp"

#include <cstddef>

namespace ondrel {

// The entries as one JSON text (catalogue.json, carried in the executable
// by the build), parsed once: every list the endpoint gives is a copy of the
// same value.
extern const unsigned char kQueenCatalogueText[];
extern const std::size_t kQueenCatalogueText_size;

Json queen_mcp_tools() {
  static const Json parsed = [] {
    auto v = json::parse(
        std::string_view(reinterpret_cast<const char*>(kQueenCatalogueText), kQueenCatalogueText_size));
    return v ? *v : Json::array();
  }();
  return parsed;
}

bool catalogue_has_tool(const Json& catalogue, std::string_view name) {
  for (const auto& entry : catalogue)
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
        entry["name"].get_ref<const std::string&>() == name)
      return true;
  return false;
}

}  // namespace ondrel

#include "features/hostfs/bus_list_items.hpp"

#include "base/text.hpp"

namespace ondrel {

std::string clean_outside_text(std::string_view in) {
  std::string kept;
  for (size_t i = 0; i < in.size();) {
    size_t start = i;
    char32_t c = text::next_code_point(in, i);
    if (!text::is_control(c)) kept.append(in.substr(start, i - start));
  }
  std::string_view t = text::trim(kept);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 240; ++count) {
    size_t start = i;
    text::next_code_point(t, i);
    out.append(t.substr(start, i - start));
  }
  return out;
}

std::vector<std::expected<Json, std::string>> read_bus_list_items(const Json& items) {
  std::vector<std::expected<Json, std::string>> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    auto member = [&](const char* key) -> const Json* {
      if (!item.is_object()) return nullptr;
      auto it = item.find(key);
      return it == item.end() ? nullptr : &*it;
    };
    if (const Json* same = member("same"); same && *same == true) {
      out.emplace_back(Json{{"kind", "bus.list"}, {"messages", Json::array()}});
    } else if (const Json* err = member("err"); err && err->is_string()) {
      out.emplace_back(std::unexpected(clean_outside_text(err->get<std::string>())));
    } else if (const Json* doc = member("doc"); doc && doc->is_object()) {
      out.emplace_back(*doc);
    } else {
      out.emplace_back(std::unexpected(std::string("Ondrel on the host gave no answer.")));
    }
  }
  return out;
}

}  // namespace ondrel

/*
 * Turns a knowledge listing into its status fields and three groups of facts: the view function
 * fetches the listing, and the sorting function works from that argument alone.
 */
#include "features/logbook/memory.hpp"

#include <utility>

#include "features/knowledge/knowledge_list.hpp"

namespace ondrel::logbook {

Json memory_from_listing(const Json& listing) {
  Json out = Json::object();
  auto copy = [&](const char* key) {
    // A listing that is no object, or lacks the key, gives null here, so the answer keeps the same
    // keys.
    auto it = listing.is_object() ? listing.find(key) : listing.end();
    out[key] = it != listing.end() ? *it : Json(nullptr);
  };
  copy("ok");
  copy("reason");
  Json facts = Json::array();
  if (listing.is_object())
    if (auto it = listing.find("facts"); it != listing.end() && it->is_array()) facts = *it;
  for (auto [word, key] : {std::pair{"episode", "episodes"}, {"procedure", "procedures"}, {"gotcha", "gotchas"}}) {
    Json group = Json::array();
    // A fact with another category, or without one, lands in no group.
    for (const auto& f : facts)
      if (f.is_object())
        if (auto c = f.find("category"); c != f.end() && c->is_string() && *c == word) group.push_back(f);
    out[key] = std::move(group);
  }
  return out;
}

Json logbook_memory_view(const std::string& queen_dir, bool force) {
  return memory_from_listing(write_record(knowledge::list_knowledge(queen_dir, force)));
}

}  // namespace ondrel::logbook

// The companion's knowledge facts, as the logbook's memory reads them:
// `knowledge export --format json` prints the scenario's
// `knowledge_facts` (an array) as {"facts": [...]}; `knowledge_export_fail`
// (a message) makes it fail with that message on standard error.
#include <cstdio>

#include "standin.hpp"

namespace standin_logbook_facts {

std::optional<int> knowledge_verbs(const std::vector<std::string>& args, const standin::Json& s) {
  if (args.size() < 2 || args[0] != "knowledge" || args[1] != "export") return std::nullopt;
  // Without these the knowledge store (knowledge.cpp) answers.
  if (!s.contains("knowledge_facts") && !s.contains("knowledge_export_fail")) return std::nullopt;
  if (auto fail = s.find("knowledge_export_fail"); fail != s.end() && fail->is_string()) {
    std::fprintf(stderr, "error: %s\n", fail->get<std::string>().c_str());
    return 1;
  }
  standin::Json facts = standin::Json::array();
  if (auto it = s.find("knowledge_facts"); it != s.end() && it->is_array()) facts = *it;
  standin::print_json({{"facts", facts}});
  return 0;
}

standin::StandinVerbs reg(&knowledge_verbs);

}  // namespace standin_logbook_facts

// The knowledge store of knowledge.cpp, for the verbs of other files.
#pragma once

#include <string>

#include "standin.hpp"

namespace standin {

// Stores the fact (export shape); whether a fact of that id was there.
bool knowledge_remember(const Json& s, const std::string& root, const Json& fact);
// Whether the fact "<category>/<key>" (or of that id) was there.
bool knowledge_remove(const Json& s, const std::string& root, const std::string& id);
// {"facts": [...], "edges": [...]} of one project root.
Json knowledge_project(const Json& s, const std::string& root);

}  // namespace standin

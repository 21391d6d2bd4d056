// The four changes of a project's knowledge (remember, edit, relate,
// remove): checked here, sent to the companion daemon's knowledge route or
// its `ctx_knowledge` tool, and answered with how far the tool confirmed
// the change and one sentence for the person.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel::intel {

enum class KnowledgeOutcome { changed, created, not_there, unconfirmed };

// {remember, edit, relate, remove}: each "socket", "tool" or null.
Json knowledge_action_routes(const std::optional<Json>& capabilities);

// The checked parameters of a verb, or the sentence that refuses them.
std::expected<Json, std::string> knowledge_action_params(const std::string& verb, const Json& args);

KnowledgeOutcome route_answer_outcome(const std::string& verb, const Json& params, const Json& answer);
KnowledgeOutcome tool_answer_outcome(const std::string& verb, const Json& params, std::string_view text);

Json knowledge_action_answer(const std::string& verb, const Json& params, const std::string& via,
                             KnowledgeOutcome outcome, const Json& route_answer);

// The whole action; blocking.
std::expected<Json, std::string> intel_knowledge_action(const std::string& folder, const std::string& verb,
                                                        const Json& args);

}  // namespace ondrel::intel

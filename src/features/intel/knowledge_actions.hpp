// The four changes of a project's knowledge (remember, edit, relate,
// remove): checked here, sent to the companion daemon's knowledge route or
// its `ctx_knowledge` tool, and answered with how far the tool confirmed
// the change and one sentence for the person.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::intel {

enum class KnowledgeOutcome { changed, created, not_there, unconfirmed };

// {remember, edit, relate, remove}: each "socket", "tool" or null.
Json knowledge_action_routes(const std::optional<Json>& capabilities);

// The checked parameters of a verb, or the sentence that refuses them.
std::expected<Json, std::string> knowledge_action_params(const std::string& verb, const Json& args);

KnowledgeOutcome route_answer_outcome(const std::string& verb, const Json& params, const Json& answer);
KnowledgeOutcome tool_answer_outcome(const std::string& verb, const Json& params, std::string_view text);

// How far the tool confirmed a change, the sentence for the person, and the
// daemon's fact and edge when it answered with them (else null).
struct KnowledgeChange {
  Always<true> ok;
  bool confirmed = false;
  std::string via;
  std::string message;
  Json fact;
  Json edge;

  static constexpr std::string_view record_name = "KnowledgeChange";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &KnowledgeChange::ok),     field("confirmed", &KnowledgeChange::confirmed),
                      field("via", &KnowledgeChange::via),   field("message", &KnowledgeChange::message),
                      field("fact", &KnowledgeChange::fact), field("edge", &KnowledgeChange::edge)};
  }
};

KnowledgeChange knowledge_change(const std::string& verb, const Json& params, const std::string& via,
                                 KnowledgeOutcome outcome, const Json& route_answer);
Json knowledge_action_answer(const std::string& verb, const Json& params, const std::string& via,
                             KnowledgeOutcome outcome, const Json& route_answer);

// The whole action; blocking.
std::expected<KnowledgeChange, std::string> knowledge_change_action(const std::string& folder, const std::string& verb,
                                                                    const Json& args);
std::expected<Json, std::string> intel_knowledge_action(const std::string& folder, const std::string& verb,
                                                        const Json& args);

}  // namespace ondrel::intel

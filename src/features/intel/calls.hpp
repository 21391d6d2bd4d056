// How the intelligence commands talk to the companion tool: its tools called
// through the daemon's "/v1/tools/call" or through "ondrel call", the
// answers read into the tool's text or one sentence, and the text rules
// that every value sent to the tool goes through first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"

namespace ondrel::intel {

// A text (the tool's answer) or a sentence for the person.
struct TextOutcome {
  bool ok = false;
  std::string text;  // the answer, or the sentence when !ok
  static TextOutcome answer(std::string t) { return {true, std::move(t)}; }
  static TextOutcome message(std::string m) { return {false, std::move(m)}; }
};

// The content parts' texts joined by line feeds; "Ondrel answered without a
// result." when there is no content list, `cli_failure_text` of the text
// for an error result, "Ondrel answered nothing." for a blank one.
TextOutcome read_tool_call_answer(const Json& result);

// True when a project's tool call must go through the command line: no
// document, or a daemon whose tool calls take no project root.
bool tool_calls_need_cli(const std::optional<Json>& capabilities);

// "ondrel call <tool> --project-root '<root>' --json '<arguments>'" through
// the login shell; the tool name comes from the caller's own tables.
TextOutcome call_tool_via_cli(const std::string& tool, const Json& arguments, const std::string& root);

// `ctx_knowledge` through the daemon (falling back to the command line when
// the daemon has no tool route) or through the command line.
struct KnowledgeToolOutcome {
  enum class Kind { text, no_answer, message };
  Kind kind = Kind::no_answer;
  std::string text;
};
KnowledgeToolOutcome call_knowledge_tool(bool use_cli, const Json& arguments, const std::string& root);

// The daemon's capability document, without waiting for a connection
// attempt that another thread has under way.
std::optional<Json> service_document();

// ---- text rules

// Drops control characters other than tab and line feed, keeps at most `n`
// characters, then trims.
std::string clip_clean_text(std::string_view s, size_t n);
// The trimmed text when it is not empty, at most `n` characters and free of
// control characters.
std::optional<std::string> one_line_text(std::string_view s, size_t n);
// The text of a JSON string, else empty.
std::string text_of(const Json& v);
// A folder given and existing (links followed).
bool is_folder(const std::string& path);

}  // namespace ondrel::intel

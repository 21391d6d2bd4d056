// Calls of the companion tool's named tools (`ctx_session`, `ctx_handoff`
// and the like): through its service's "/v1/tools/call" route first, through
// `ondrel call <tool>` in the login shell when the service is not there, and
// every answer turned into the tool's text or one sentence. A write is sent
// at most once: when its outcome cannot be known, the sentence says so.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {

// One line of a text for a message: trimmed, its first line, control
// characters removed, trimmed again, at most 240 characters; "Ondrel did
// not answer" when nothing is left of it.
std::string first_line_or_no_answer(std::string_view text);

// The lines of a tool's text: split at line feeds, a carriage return before
// one removed, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// Whether tool calls for a project folder must go to the command line: true
// when no service answers with capabilities, or they offer no tool calls
// that take a project folder.
bool tool_calls_need_cli();
// The capability document's part of that test.
bool capabilities_take_project_tool_calls(const Json& capabilities);

// The service's answer read: nothing to tell, an error sentence, or the
// tool result.
struct ServiceToolRead {
  enum class Kind { Nothing, Error, Result };
  Kind kind = Kind::Nothing;
  std::string error;
  Json result;
};
ServiceToolRead read_service_tool_answer(uint16_t status, std::string_view body);

// The "text" strings of content parts, in order.
std::vector<std::string> collect_content_texts(const Json& parts);
// The texts of a tool result's "content" joined by line feeds.
std::string tool_result_text(const Json& result);

// The outcome of one service call.
struct ServiceToolOutcome {
  enum class Kind { Unavailable, Failed, Refused, Answered };
  Kind kind = Kind::Unavailable;
  std::string sentence;  // Failed, Refused
  Json result;           // Answered, for reads
  std::string body;      // Answered, for writes
  bool status_ok = false;
};
// A write through the service, its answer checked for completeness.
ServiceToolOutcome check_service_tool_answer(const std::string& tool, const Json& arguments, const std::string& folder);
// A read through the service.
ServiceToolOutcome call_service_tool(const std::string& tool, const Json& arguments, const std::string& folder);

using ToolText = std::expected<std::string, std::string>;

// The command-line run of a tool call read as the tool's text or a sentence.
ToolText read_cli_tool_answer(bool write, const std::expected<CliOutput, std::string>& run);

// "ondrel call <tool> --project-root '<folder>' --json '<arguments>'".
std::string tool_call_line(const std::string& tool, const Json& arguments, const std::string& folder);

// The one entry of the saved-session and hand-off actions. `skip_service`
// is read and set when the service turns out to be unavailable, so the
// invocation's later calls go straight to the command line.
ToolText call_ondrel_session_tool(bool& skip_service, bool write, const std::string& tool, const Json& arguments,
                                  const std::string& folder);

// The refusal test: a sentence when a tool's text reports a refusal or an
// error, else none.
std::optional<std::string> is_refused_answer(std::string_view text);
// An error stays; a refused text becomes the refusal's sentence.
ToolText tool_text_or_refusal(ToolText outcome);

// "cli" when the calls went to the command line, else "service".
inline const char* via_of(bool skip_service) { return skip_service ? "cli" : "service"; }

}  // namespace ondrel

// Reads of the companion tool's documents through its daemon when the route
// is offered, else through its command line, and the small readers of the
// tool's output that go with them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/companion/client/routes.hpp"
#include "base/json_read.hpp"

namespace ondrel {

// The first non-blank line, trimmed, without a leading "error:" label, at
// most 240 characters; "Ondrel did not answer." for a blank text.
std::string cli_failure_text(std::string_view text);
// The first line (CR LF dropped, trimmed) that parses as a JSON object.
std::optional<Json> parse_json_lines(std::string_view text);
// The object from the first "{" to the end, else the first line that is one.
std::optional<Json> json_object_in_output(std::string_view text);
// The document's `commands` entry for `command` holds `verb` plainly or as
// {verb, via: [..., "cli"]}.
bool capability_offers_cli(const Json& doc, std::string_view command, std::string_view verb);
// "ondrel capabilities --json", or none.
std::optional<Json> read_ondrel_capabilities();
// The daemon's kind and view, else the command line when the document offers
// it; an answer counts only as an object whose "kind" is `expected`.
std::optional<Json> run_cli_for_kind(const std::optional<Json>& capabilities, std::string_view kind,
                                     std::string_view view, std::string_view expected,
                                     const std::vector<std::string>& args, const Params& params,
                                     std::chrono::seconds limit);
// {state: "ok"|"unsupported"|"error", via, doc|why} of one "local-read/1" read.
Json query_ondrel_local_read(std::string_view kind, const Params& params, const std::string& cli_line,
                             const std::string& folder);
Json local_read_error_answer(const std::string& sentence, const Json& via);

}  // namespace ondrel

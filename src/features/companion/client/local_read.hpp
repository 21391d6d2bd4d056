// Reads of the companion tool's documents through its daemon when the route
// is offered, else through its command line, and the small readers of the
// tool's output that go with them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"

namespace ondrel {

struct CliError {
  std::string code;
  std::string message;
};

// The answer's error: when "kind" is "error" or it has an "error" member.
// The code is error.code when a text, else "internal"; the message
// error.message, or error itself when a text, else "Ondrel could not
// answer.", without control characters, trimmed, at most 240 characters.
std::optional<CliError> cli_error_from_answer(const Json& answer);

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
// The capability document: the daemon's own when it answers, else what
// "ondrel capabilities --json" printed (kind "capabilities"), kept for 120
// seconds, or its absence kept for 6 hours, as told by `now` (empty: the
// real clock).
std::optional<Json> read_ondrel_capabilities(const SteadyNow& now = {});
inline constexpr std::chrono::seconds kCapabilityDocLife{120};
inline constexpr std::chrono::seconds kCapabilityNoneLife{21600};
// Drops what the command line said, after the tool was installed or updated.
void forget_ondrel_capabilities();
// One document of `kind`: the daemon's route of that kind first, else the
// command line when the capabilities offer `group` `verb` through "cli";
// only an object whose "kind" is `kind` counts.
std::optional<Json> run_cli_for_kind(const std::optional<Json>& capabilities, std::string_view group,
                                     std::string_view verb, std::string_view kind, const std::vector<std::string>& args,
                                     const Params& params, std::chrono::seconds limit);
// {state: "ok"|"unsupported"|"error", via, doc|why} of one "local-read/1" read.
Json query_ondrel_local_read(std::string_view kind, const Params& params, const std::string& cli_line,
                             const std::string& folder);
Json local_read_error_answer(const std::string& sentence, const Json& via);

}  // namespace ondrel

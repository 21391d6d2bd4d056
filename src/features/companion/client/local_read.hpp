// Reads of the companion tool's documents through its daemon when the route
// is offered, else through its command line, and the small readers of the
// tool's output that go with them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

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
// The same search with another reader of JSON text; the object found is the
// one its last call read.
std::optional<Json> json_object_in_output(
    std::string_view text, const std::function<std::expected<Json, std::string>(std::string_view)>& parse);
// The first element of the document's `commands` entry for `command` that
// names `verb` holds it plainly or as {verb, via: [..., "cli"]}.
bool capability_offers_cli(const Json& doc, std::string_view command, std::string_view verb);
// The capability document: the daemon's own when it answers, else what
// "ondrel capabilities --json" printed (kind "capabilities"), kept for 120
// seconds, or its absence kept for 6 hours, as told by `now` (empty: the
// real clock).
std::optional<Json> read_ondrel_capabilities(const SteadyNow& now = {});
inline constexpr std::chrono::seconds kCapabilityDocLife{120};
inline constexpr std::chrono::seconds kCapabilityNoneLife{21600};
// Drops what the command line said, so that the next read asks it again.
void forget_ondrel_capabilities();
// One document of `kind`: the daemon's route of that kind first, else the
// command line when the capabilities offer `group` `verb` through "cli";
// only an object whose "kind" is `kind` counts.
std::optional<Json> run_cli_for_kind(const std::optional<Json>& capabilities, std::string_view group,
                                     std::string_view verb, std::string_view kind, const std::vector<std::string>& args,
                                     const Params& params, std::chrono::seconds limit);

// ---- local reads
// A kind of read (a dotted name such as "session.context") is offered by
// the daemon (a GET route in its capability document) or by the command
// line (listed in "ondrel capabilities --json"); a read goes the offered
// way and becomes one small answer object the page can show:
// {state "ok", via, doc}, {state "error", via, why} or
// {state "unsupported", why}.

enum class ReadRoute { service, cli, neither };

// The pure route decision: a daemon route of the kind (for a project-scoped
// kind only one that takes the project), else the command line when its
// kind list names the kind.
ReadRoute choose_read_route(std::string_view kind, const std::optional<Json>& capabilities,
                            const std::vector<std::string>& cli_kinds);

// The daemon's capability document is asked first (without waiting for a
// connection under way); the command line's kind list only when the daemon
// does not offer the kind.
ReadRoute ask_capability_then_run(std::string_view kind);

// The kinds "ondrel capabilities --json" lists, read at most once per 600
// seconds (also when the read failed and the list is empty).
std::vector<std::string> ondrel_cli_kinds();
inline constexpr std::chrono::seconds kCliKindsLife{600};
void forget_cli_kinds_for_tests();

// The answer forms. The document is the tool's own, passed on as it came.
// `via`: the way the tool was asked, its daemon or its command line.
enum class ReadVia { service, cli };
enum class ReadOk { ok };
enum class ReadFailed { error };
enum class ReadUnsupported { unsupported };

struct LocalDoc {
  ReadOk state = ReadOk::ok;
  ReadVia via = ReadVia::service;
  Json doc;

  static constexpr std::string_view record_name = "LocalDoc";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("state", &LocalDoc::state), field("via", &LocalDoc::via), field("doc", &LocalDoc::doc)};
  }
};
// `via` is none when nothing was asked; `code` is the tool's error code
// where the page tells errors apart (a task's trace).
struct LocalFailure {
  ReadFailed state = ReadFailed::error;
  std::optional<ReadVia> via;
  std::string why;
  std::optional<std::string> code;

  static constexpr std::string_view record_name = "LocalFailure";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("state", &LocalFailure::state), field("via", &LocalFailure::via),
                      field("why", &LocalFailure::why), field("code", &LocalFailure::code, Omit::when_none)};
  }
};
struct LocalUnsupported {
  ReadUnsupported state = ReadUnsupported::unsupported;
  std::string why;

  static constexpr std::string_view record_name = "LocalUnsupported";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("state", &LocalUnsupported::state), field("why", &LocalUnsupported::why)};
  }
};
using LocalRead = std::variant<LocalDoc, LocalFailure, LocalUnsupported>;

LocalFailure via_label(const std::string& sentence, std::optional<ReadVia> via);
LocalFailure cli_failure_answer(const std::string& message);
LocalUnsupported unsupported_answer(std::string_view kind);
LocalRead local_read_answer(const std::optional<Json>& doc, std::string_view kind, ReadVia via);

// One read: `command` follows "ondrel " on the command line, its values
// already quoted; `folder` is where the command line runs. A daemon that
// fails hands the read to the command line when that lists the kind. Never
// fails: every outcome is an answer.
LocalRead query_ondrel_local_read(std::string_view kind, const Params& params, const std::string& command,
                                  const std::string& folder);

template <>
struct CaseTexts<ReadVia> {
  static constexpr std::array<std::string_view, 2> texts{"service", "cli"};
};
template <>
struct CaseTexts<ReadOk> {
  static constexpr std::array<std::string_view, 1> texts{"ok"};
};
template <>
struct CaseTexts<ReadFailed> {
  static constexpr std::array<std::string_view, 1> texts{"error"};
};
template <>
struct CaseTexts<ReadUnsupported> {
  static constexpr std::array<std::string_view, 1> texts{"unsupported"};
};

}  // namespace ondrel

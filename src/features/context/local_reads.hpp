// Reads of what the companion tool keeps about sessions, projects and tasks
// on this computer. A kind of read is offered by the tool's daemon (a GET
// route in its capability document) or by its command line (listed in
// "ondrel capabilities --json"); each read goes the offered way, checks the
// "local-read/1" contract and becomes one small answer object the page can
// show: {state "ok", via, doc}, {state "error", via, why} or
// {state "unsupported", why}.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

namespace ondrel::context {

enum class ReadRoute { service, cli, neither };

// The pure route decision: a daemon route of the kind (for a project-scoped
// kind only one that takes the project), else the command line when its
// kind list names the kind.
ReadRoute choose_read_route(std::string_view kind, const std::optional<Json>& capabilities,
                            const std::vector<std::string>& cli_kinds);
bool project_scoped_kind(std::string_view kind);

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

// One read: `cli_text` follows "ondrel " on the command line, its values
// already quoted; `folder` is where the command line runs. Never fails:
// every outcome is an answer.
LocalRead query_local_read(std::string_view kind, const Params& params, const std::string& cli_text,
                           const std::string& folder);

}  // namespace ondrel::context

namespace ondrel {
template <>
struct CaseTexts<context::ReadVia> {
  static constexpr std::array<std::string_view, 2> texts{"service", "cli"};
};
template <>
struct CaseTexts<context::ReadOk> {
  static constexpr std::array<std::string_view, 1> texts{"ok"};
};
template <>
struct CaseTexts<context::ReadFailed> {
  static constexpr std::array<std::string_view, 1> texts{"error"};
};
template <>
struct CaseTexts<context::ReadUnsupported> {
  static constexpr std::array<std::string_view, 1> texts{"unsupported"};
};
}  // namespace ondrel

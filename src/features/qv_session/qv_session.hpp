// The companion tool's saved sessions of a project (`ctx_session`: list,
// show, save, status, restore) and its hand-off packages (`ctx_handoff`:
// list, show, pull, export, merge, import, create). The core checks the
// arguments before it calls and reads the answer texts into JSON; the
// sessions and packages themselves are the tool's own files.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// One saved session of a list line; a count the line does not give is none.
struct SavedRow {
  std::string id;
  std::optional<uint64_t> version, calls, tokens;
  std::string task;

  static constexpr std::string_view record_name = "SavedRow";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("id", &SavedRow::id), field("version", &SavedRow::version),
                      field("calls", &SavedRow::calls), field("tokens", &SavedRow::tokens),
                      field("task", &SavedRow::task)};
  }
};

// A saved-session action's answer: the way the tool was asked ("service" or
// "cli") and its text; a list adds its rows and the count it left out, a
// restore whether compaction was cleared.
struct SessionReply {
  std::string via, text;
  std::optional<std::vector<SavedRow>> rows;
  std::optional<uint64_t> more;
  std::optional<bool> cleared;

  static constexpr std::string_view record_name = "SessionReply";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = SessionReply;
    return std::tuple{field("via", &R::via), field("text", &R::text), field("rows", &R::rows, Omit::when_none),
                      field("more", &R::more, Omit::when_none), field("cleared", &R::cleared, Omit::when_none)};
  }
};

// A package action's answer: a list adds the package paths, any other
// action the "key: value" lines of the tool's text (in their order).
struct HandoffReply {
  std::string via, text;
  std::optional<std::vector<std::string>> ledgers;
  std::optional<OrderedNames<std::string>> fields_of_text;

  static constexpr std::string_view record_name = "HandoffReply";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = HandoffReply;
    return std::tuple{field("via", &R::via), field("text", &R::text), field("ledgers", &R::ledgers, Omit::when_none),
                      field("fields", &R::fields_of_text, Omit::when_none)};
  }
};

// The saved sessions: the tool's list text, its rows and the count of
// sessions the list left out ("... +N").
struct SavedSessionList {
  std::string text;
  std::vector<SavedRow> rows;
  uint64_t more = 0;
};
// The rows and "more" of a list text.
SavedSessionList parse_saved_session_list(std::string text);
std::expected<SavedSessionList, std::string> list_saved_sessions(bool& skip_service, const std::string& folder);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_app_session_id(std::string_view id);

std::expected<SessionReply, std::string> qv_session_body(const std::string& cwd, const std::string& action,
                                                         const std::optional<std::string>& id,
                                                         const std::optional<std::string>& app);

// The package paths of a list text ("<n>. /path"), in order.
std::vector<std::string> parse_handoff_list(std::string_view text);
struct HandoffList {
  std::string text;
  std::vector<std::string> paths;
};
std::expected<HandoffList, std::string> list_handoff_packages(bool& skip_service, const std::string& folder);
// Every wanted path listed, none wanted twice, neither list empty.
bool all_listed_once(const std::vector<std::string>& listed, const std::vector<std::string>& wanted);
// An absolute path to a regular ".json" file that, links followed, lies
// inside the folder.
bool is_bundle_in_project(const std::string& folder, const std::string& path);
// The "key: value" lines of an answer, first of each key, keys without spaces.
OrderedNames<std::string> parse_answer_fields(std::string_view text);

std::expected<HandoffReply, std::string> qv_handoff_body(const std::string& cwd, const std::string& action,
                                                         const std::optional<std::string>& path,
                                                         const std::optional<std::vector<std::string>>& paths);

}  // namespace ondrel

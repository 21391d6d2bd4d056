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

namespace ondrel {

using QvAnswer = std::expected<Json, std::string>;

// The saved sessions: the tool's list text, its rows and the count of
// sessions the list left out ("... +N").
struct SavedSessionList {
  std::string text;
  Json rows = Json::array();
  uint64_t more = 0;
};
// The rows and "more" of a list text.
SavedSessionList parse_saved_session_list(std::string text);
std::expected<SavedSessionList, std::string> list_saved_sessions(bool& skip_service, const std::string& folder);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_app_session_id(std::string_view id);

QvAnswer qv_session_body(const std::string& cwd, const std::string& action, const std::optional<std::string>& id,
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
// inside the folder; the resolved path when it does.
std::optional<std::string> bundle_in_project(const std::string& folder, const std::string& path);
// The "key: value" lines of an answer, first of each key, keys without spaces.
Json parse_answer_fields(std::string_view text);

QvAnswer qv_handoff_body(const std::string& cwd, const std::string& action, const std::optional<std::string>& path,
                         const std::optional<std::vector<std::string>>& paths);

}  // namespace ondrel

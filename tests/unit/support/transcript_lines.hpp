// Lines of an agent's conversation transcript (JSON Lines), as the usage
// counters read them.
#pragma once

#include <string>

#include "base/json_read.hpp"

namespace ondrel::testing {

// The assistant's call of tool `name`; the last character of `id` gives the
// second of its time stamp.
inline std::string tool_use_line(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "assistant"},
              {"timestamp", "2024-05-01T10:00:0" + id.substr(id.size() - 1) + "Z"},
              {"message",
               {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}}
             .dump() +
         "\n";
}

// The answer to call `id`.
inline std::string tool_result_line(const std::string& id, const Json& content, bool error = false) {
  Json el = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (error) el["is_error"] = true;
  return Json{{"type", "user"}, {"timestamp", "2024-05-01T11:00:00Z"}, {"message", {{"content", Json::array({el})}}}}
             .dump() +
         "\n";
}

}  // namespace ondrel::testing

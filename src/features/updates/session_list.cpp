/*
 * Parses a JSON file into a list of ids, telling an unusable document (none) from a usable one
 * without ids (an empty list).
 */
#include "features/updates/session_list.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace ondrel {

std::optional<std::vector<std::string>> read_session_list(const std::filesystem::path& path) {
  auto text = read_file_bounded(path, 16u << 20);
  // Two layers are unwrapped before the bytes: the read's own result, then the text inside it.
  if (!text || !*text || !text::is_valid_utf8(**text)) return std::nullopt;
  auto doc = json::parse(**text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("sessions");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    auto id = s.find("id");
    if (id != s.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace ondrel

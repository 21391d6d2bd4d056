#include "features/code/open_files.hpp"

#include <optional>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/code/project_files.hpp"

namespace ondrel::code {

std::expected<Json, Failure> stat_open_files(const HostArg& host, std::string_view cwd,
                                             const std::vector<std::string>& paths) {
  auto root = TRY(check_project_dir(host, cwd));
  size_t n = std::min(paths.size(), kStatMaxPaths);
  std::vector<std::optional<size_t>> slot(n);
  std::vector<std::string> looked;
  for (size_t i = 0; i < n; ++i) {
    auto rel = relative_project_path(root, paths[i]);
    if (!rel) continue;
    slot[i] = looked.size();
    looked.push_back(join_path(root, *rel));
  }
  std::vector<StatRecord> st = looked.empty() ? std::vector<StatRecord>() : stat_paths(host, looked);
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    const StatRecord* r = slot[i] && *slot[i] < st.size() ? &st[*slot[i]] : nullptr;
    // A link that leads out of the project does not count as the open file.
    bool inside = r && r->exists && (r->real.empty() || lies_below(root, r->real));
    if (r && r->file && inside)
      out.push_back(Json{{"path", paths[i]}, {"exists", true}, {"mtime_ms", r->mtime_ms}, {"size", r->size}});
    else out.push_back(Json{{"path", paths[i]}, {"exists", false}});
  }
  return out;
}

}  // namespace ondrel::code

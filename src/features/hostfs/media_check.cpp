/*
 * Decides whether a path may be shown for a session by resolving it with stat_paths and judging
 * the resolved path, not the one asked for. The file must lie in the session's folder or be
 * accepted by media_path_allowed.
 */
#include "features/hostfs/media_check.hpp"

#include "base/places.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/media_paths/media.hpp"

namespace ondrel {

namespace {

MediaCheck refused(const char* why) {
  MediaCheck m;
  m.kind = MediaCheck::Kind::Refused;
  m.refusal = why;
  return m;
}

// The slash test keeps "/a/bc" out of "/a/b", which a bare prefix test would let in.
bool lies_in(const std::string& file, const std::string& folder) {
  return file == folder || (file.size() > folder.size() && file.starts_with(folder) && file[folder.size()] == '/');
}

}  // namespace

MediaCheck check_media_path(HostFileService& files, const std::optional<std::string>& host,
                            const std::string& session_folder, const std::string& session_key, const std::string& path,
                            bool any_kind) {
  std::string full = path.starts_with('/') || path.starts_with("~/") ? path : join_path(session_folder, path);
  if (!any_kind && !media_kind_for_path(full)) return refused(kNotMedia);
  std::string folder = session_folder;
  while (folder.ends_with('/')) folder.pop_back();
  auto items = stat_paths(files, host, {full, folder});
  StatRecord file = items.size() > 0 ? items[0] : StatRecord{};
  StatRecord dir = items.size() > 1 ? items[1] : StatRecord{};
  // The default record means NotFound; folders and failed stats end here too.
  if (!file.exists || !file.file) return {};
  // With "/" as the session's folder every file would count as inside.
  bool has_parent = !dir.real.empty() && dir.real != "/";
  bool inside = dir.exists && dir.dir && has_parent && lies_in(file.real, dir.real);
  // Checked again after resolving, since a link named "a.png" may lead to another kind of file.
  if (!any_kind && !media_kind_for_path(file.real)) return refused(kNotSessionMedia);
  if (!inside && !media_path_allowed(session_key, file.real)) return refused(kNotSessionMedia);
  MediaCheck m;
  m.kind = MediaCheck::Kind::Allowed;
  m.path = file.real;
  m.size = file.size;
  // Widened before multiplying, so a large millisecond value cannot overflow 64 bits.
  m.mtime_ns = static_cast<unsigned __int128>(file.mtime_ms) * 1000000u;
  return m;
}

}  // namespace ondrel

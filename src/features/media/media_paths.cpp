/*
 * Names a path's media kind from its extension and remembers, per session, which paths were
 * allowed. Adding and asking go through one map under one mutex; an empty session id adds nothing
 * and is allowed nothing.
 */
#include "features/media/media_paths.hpp"

#include <map>
#include <mutex>
#include <set>

#include "base/text.hpp"

namespace ondrel {

namespace {

std::mutex g_mu;
std::map<std::string, std::set<std::string>, std::less<>> g_written;

}  // namespace

std::optional<std::string> media_kind_for_path(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = text::ascii_lower(path.substr(dot + 1));
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "heic" ||
      ext == "heif")
    return "image";
  if (ext == "svg") return "svg";
  if (ext == "pdf") return "pdf";
  return std::nullopt;
}

void allow_media_path(const std::string& session, const std::string& path) {
  if (session.empty()) return;
  std::lock_guard lk(g_mu);
  g_written[session].insert(path);
}

bool media_path_allowed(const std::string& session, const std::string& path) {
  if (session.empty()) return false;
  std::lock_guard lk(g_mu);
  // Uses find rather than [], so asking about an unknown session adds no entry.
  auto it = g_written.find(session);
  return it != g_written.end() && it->second.contains(path);
}

}  // namespace ondrel

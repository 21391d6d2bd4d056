/*
 * Answers list_dir with a folder's browsable subfolders, each marked when it holds a .git entry.
 * The handler normalises the host, then list_folder turns a named host away and passes other
 * requests to list_local_folder, which resolves the path and collects, sorts and cuts the entries.
 * Failures travel up as error sentences in std::expected.
 */
#include "folder_listing.hpp"

#include <glib.h>

#include <algorithm>
#include <filesystem>

#include "lib/dispatch.hpp"
#include "places.hpp"
#include "platform/process.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

const char kHostsNotYet[] = "Folders on a host can't be listed yet: this build has no host file service.";

// The text is made valid UTF-8 first because g_utf8_strdown requires it; the string GLib returns
// is ours to free.
std::string lower(const std::string& s) {
  std::string valid = process::utf8_lossy(s);
  gchar* l = g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size()));
  std::string out(l ? l : "");
  g_free(l);
  return out;
}

// The error_code overload does not throw. A dangling link counts as missing, since the link's
// target is what gets tested.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Json FolderListing::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["parent"] = parent ? Json(*parent) : Json(nullptr);
  j["git"] = git;
  Json dirs_json = Json::array();
  for (const auto& d : dirs) dirs_json.push_back(Json{{"name", d.name}, {"git", d.git}});
  j["dirs"] = std::move(dirs_json);
  return j;
}

bool is_browsable_name(std::string_view name) { return !name.starts_with('.') && !name.ends_with(".app"); }

std::vector<std::string> keep_browsable_folders(const std::vector<HostDirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.is_dir && is_browsable_name(e.name)) out.push_back(e.name);
  return out;
}

// Result i belongs to names[i]: "/w" with "app" gives "/w/app/.git".
std::vector<std::string> git_marker_paths(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(join_path(join_path(folder, n), ".git"));
  return out;
}

void sort_and_cut(std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move is only a cast here; the entry is moved inside emplace_back, after lower has read
  // its name.
  for (auto& e : entries) keyed.emplace_back(lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  // Cutting after the sort keeps the first kFolderListingMax names in order, not whichever the
  // disk returned first.
  for (auto& [k, e] : keyed) {
    if (entries.size() == kFolderListingMax) break;
    entries.push_back(std::move(e));
  }
}

std::expected<FolderListing, std::string> list_local_folder(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(canon, ec)) return std::unexpected(std::string("not a folder"));
  fs::directory_iterator it(canon, ec), end;
  if (ec) return std::unexpected(ec.message());
  FolderListing listing;
  for (; it != end; it.increment(ec)) {
    // A read error midway ends the walk and keeps the folders found so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    // A separate code, so one unreadable entry is skipped without ending the loop that ec
    // controls.
    std::error_code dec;
    if (!is_browsable_name(name) || !fs::is_directory(it->path(), dec)) continue;  // links followed
    // The .git test uses the raw path, because the lossy name may no longer match the one on disk.
    listing.dirs.push_back({process::utf8_lossy(name), exists_following(it->path() / ".git")});
  }
  sort_and_cut(listing.dirs);
  listing.path = process::utf8_lossy(canon.string());
  listing.git = exists_following(canon / ".git");
  // The root is its own parent, so "/" gets none.
  if (canon.has_parent_path() && canon.parent_path() != canon)
    listing.parent = process::utf8_lossy(canon.parent_path().string());
  return listing;
}

std::expected<FolderListing, std::string> list_folder(const std::string& path, const std::optional<std::string>& host) {
  if (host) return std::unexpected(std::string(kHostsNotYet));
  return list_local_folder(path);
}

void register_folder_listing_commands(Dispatcher& d) {
  d.async("list_dir", {"path", "host"}, [](std::string path, std::optional<std::string> host) -> Answer {
    auto place = normalize_host_arg(host);
    if (!place) return std::unexpected(place.error());
    auto listing = Runtime::global().block_on([&] { return list_folder(path, *place); });
    if (!listing) return std::unexpected(listing.error());
    return listing->to_json();
  });
}

}  // namespace ondrel

#include "features/hostfs/folder_listing.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/unicode_case.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// A ".git" folder or file, links followed: a ".git" link whose target is
// gone marks no working copy.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The kind of an entry as the folder read gave it: the read's own type for
// a folder or any other kind, a link where it is one; a stat only when the
// read gave none, and a failing one reads as no kind at all.
fs::file_type listed_type(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_symlink(ec)) return fs::file_type::symlink;
  if (ec) return fs::file_type::none;
  bool dir = e.is_directory(ec);
  if (ec) return fs::file_type::none;
  return dir ? fs::file_type::directory : fs::file_type::regular;
}

}  // namespace

Json FolderListing::to_json() const { return write_record(*this); }

bool is_browsable_name(std::string_view name) { return !name.starts_with('.') && !name.ends_with(".app"); }

std::vector<std::string> keep_browsable_folders(const std::vector<HostDirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.is_dir && is_browsable_name(e.name)) out.push_back(e.name);
  return out;
}

std::vector<std::string> git_marker_paths(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(join_path(join_path(folder, n), ".git"));
  return out;
}

std::optional<FolderEntry> folder_entry(std::string_view name, const fs::path& path, fs::file_type type) {
  if (!is_browsable_name(name)) return std::nullopt;
  // An entry whose kind could not be read is hidden, not looked at again:
  // a second look could find something the read never saw.
  if (type == fs::file_type::none || type == fs::file_type::unknown) return std::nullopt;
  std::error_code ec;
  if (type == fs::file_type::symlink) type = fs::status(path, ec).type();
  if (type != fs::file_type::directory) return std::nullopt;
  return FolderEntry{process::utf8_lossy(std::string(name)), entry_exists(path / ".git")};
}

void sort_and_cut(std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(text::unicode_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.clear();
  for (auto& [k, e] : keyed) {
    if (entries.size() == kFolderListingMax) break;
    entries.push_back(std::move(e));
  }
}

std::expected<FolderListing, Failure> list_local_folder(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::unexpected(folder_failure(ec.value(), ec.message()));
  if (!fs::is_directory(canon, ec)) return std::unexpected(std::string("not a folder"));
  fs::directory_iterator it(canon, ec), end;
  if (ec) return std::unexpected(folder_failure(ec.value(), ec.message()));
  FolderListing listing;
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto kept = folder_entry(name, it->path(), listed_type(*it))) listing.dirs.push_back(std::move(*kept));
  }
  // A read that fails partway ends the listing with the system's message,
  // never with the part read so far.
  if (ec) return std::unexpected(folder_failure(ec.value(), ec.message()));
  sort_and_cut(listing.dirs);
  listing.path = process::utf8_lossy(canon.string());
  listing.git = entry_exists(canon / ".git");
  if (canon.has_parent_path() && canon.parent_path() != canon)
    listing.parent = process::utf8_lossy(canon.parent_path().string());
  return listing;
}

std::optional<std::string> host_parent_folder(const std::string& real, const std::optional<std::string>& home) {
  if (home && real == *home + "/src") return std::nullopt;
  if (real == "/" || real.empty()) return std::nullopt;
  size_t slash = real.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : real.substr(0, slash);
}

std::expected<FolderListing, Failure> list_host_folder(HostFileService& files, const std::string& host,
                                                       const std::string& path) {
  StatRecord st = stat_path(files, host, path);
  if (!st.exists || !st.dir) return std::unexpected(std::string("not a folder"));
  auto entries = TRY(hostfs_list_dir(files, host, st.real));
  std::vector<HostDirEntry> seen;
  for (const auto& e : entries)
    if (!e.name.empty()) seen.push_back({e.name, e.dir});
  std::vector<std::string> names = keep_browsable_folders(seen);
  std::vector<std::string> markers = git_marker_paths(st.real, names);
  markers.push_back(join_path(st.real, ".git"));
  // Asked in parts the host answers whole, so a folder of many sub-folders
  // still gets every mark.
  std::vector<StatRecord> found;
  for (size_t at = 0; at < markers.size(); at += kHostStatPathsMax) {
    const size_t end = std::min(markers.size(), at + kHostStatPathsMax);
    auto part = stat_paths(files, host, std::vector<std::string>(markers.begin() + at, markers.begin() + end));
    part.resize(end - at);
    found.insert(found.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  auto exists_at = [&](size_t i) { return i < found.size() && found[i].exists; };
  FolderListing listing;
  for (size_t i = 0; i < names.size(); ++i) listing.dirs.push_back({names[i], exists_at(i)});
  sort_and_cut(listing.dirs);
  listing.path = st.real;
  listing.git = exists_at(names.size());
  listing.parent = host_parent_folder(st.real, hostfs_session(files, host));
  return listing;
}

std::expected<FolderListing, Failure> list_folder(HostFileService& files, const std::string& path,
                                                  const std::optional<std::string>& host) {
  if (host) return list_host_folder(files, *host, path);
  return list_local_folder(path);
}

}  // namespace ondrel

#include "features/project/project_root.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentFolders[] = {".claude", ".codex",    ".codebuddy", ".codewhale", ".copilot",
                                              ".cursor", ".windsurf", ".gemini",    ".lmstudio"};

// A path's components as the file system reads them: repeated and trailing
// separators and "." (but a leading one) left out. ".." stays a component
// of its own, so "/a/b/.." is not "/a".
std::vector<fs::path> components_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

// Equal by components, so "/tmp" and "/tmp/" are one folder.
bool same_path(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

bool in_agent_folder(const fs::path& path) {
  std::string t = text::utf8_lossy(path.native());
  std::replace(t.begin(), t.end(), '\\', '/');
  for (std::string_view name : kAgentFolders) {
    std::string needle = "/" + std::string(name);
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) {
      std::string_view rest = std::string_view(t).substr(at + needle.size());
      if (rest.empty()) return true;
      if (rest.starts_with("/worktrees/")) {
        auto segment = rest.substr(11);
        if (!segment.substr(0, segment.find('/')).empty()) continue;
      }
      if (rest.starts_with('/')) return true;
    }
  }
  return false;
}

// The parent by components ("/a/b/" has the parent "/a", "app" the empty
// path); none for a root or an empty path.
std::optional<std::vector<fs::path>> parent_of(const fs::path& p) {
  auto c = components_of(p);
  if (c.empty() || (c.size() == 1 && c.front() == p.root_path())) return std::nullopt;
  c.pop_back();
  return c;
}

std::optional<fs::path> resolved_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A file's trimmed text; none when it cannot be read or is not UTF-8.
std::optional<std::string> trimmed_file(const fs::path& p) {
  auto t = read_file_text(p);
  if (!t || !text::is_valid_utf8(*t)) return std::nullopt;
  return std::string(text::trim(*t));
}

// The main checkout of a folder kept under "<name>-wt/", when its ".git"
// file leads to the same common git folder as the checkout's ".git". A
// folder named "-wt" alone names no checkout, so it holds no worktrees.
std::optional<fs::path> worktree_main(const fs::path& folder) {
  fs::path parent = folder.parent_path();
  std::string name = parent.filename().native();
  if (!text::is_valid_utf8(name) || name.size() <= 3 || !name.ends_with("-wt")) return std::nullopt;
  auto candidate = resolved_path(parent.parent_path() / name.substr(0, name.size() - 3));
  auto dotgit = trimmed_file(folder / ".git");
  if (!candidate || !dotgit || !dotgit->starts_with("gitdir:") || dotgit->size() <= 6) return std::nullopt;
  fs::path gitdir = folder / std::string(text::trim(std::string_view(*dotgit).substr(7)));
  auto common = trimmed_file(gitdir / "commondir");
  if (!common) return std::nullopt;
  auto common_dir = resolved_path(gitdir / *common);
  auto main_git = resolved_path(*candidate / ".git");
  if (!common_dir || !main_git || *common_dir != *main_git) return std::nullopt;
  return candidate;
}

}  // namespace

fs::path canonical_or_given(const fs::path& path) {
  auto c = resolved_path(path);
  if (c && text::is_valid_utf8(c->native())) return *c;
  return path;
}

void add_non_project_folder(std::vector<fs::path>& list, const fs::path& path) {
  for (const auto& p : {path, canonical_or_given(path)})
    if (std::none_of(list.begin(), list.end(), [&](const fs::path& q) { return same_path(p, q); })) list.push_back(p);
}

NonProjectFolders non_project_folders() {
  NonProjectFolders out;
  // Folder names are used as their bytes stand, UTF-8 or not; set and empty
  // counts as unset.
  auto folder_var = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
  };
  auto home = folder_var("HOME");
  if (home) out.home = canonical_or_given(*home);
  for (const char* p : {"/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp", "/Users/Shared", "/Volumes"})
    add_non_project_folder(out.folders, p);
  if (home)
    for (const char* rel : {".ondrel", ".config/ondrel", ".local/share/ondrel", ".local/state/ondrel", ".cache/ondrel"})
      add_non_project_folder(out.folders, *home / rel);
  if (auto data = folder_var("ONDREL_DATA_DIR")) add_non_project_folder(out.folders, *data);
  add_non_project_folder(out.folders, folder_var("TMPDIR").value_or("/tmp"));
  return out;
}

bool is_non_project_folder(const NonProjectFolders& excluded, const fs::path& path) {
  auto parent = parent_of(path);
  if (!parent) return true;
  auto own = components_of(path);
  if (excluded.home) {
    auto home = components_of(*excluded.home);
    if (own.size() <= home.size() && std::equal(own.begin(), own.end(), home.begin())) return true;
  }
  for (const auto& f : excluded.folders)
    if (same_path(f, path)) return true;
  if (*parent == components_of("/Volumes")) return true;
  return in_agent_folder(path);
}

std::optional<std::string> main_checkout_of(std::string_view folder, const NonProjectFolders& excluded) {
  auto t = text::trim(folder);
  if (t.empty() || t.starts_with('~')) return std::nullopt;
  auto resolved = resolved_path(fs::path(std::string(t)));
  std::error_code ec;
  if (!resolved || !fs::is_directory(*resolved, ec)) return std::nullopt;
  fs::path result = worktree_main(*resolved).value_or(*resolved);
  if (!text::is_valid_utf8(result.native()) || is_non_project_folder(excluded, result)) return std::nullopt;
  return result.string();
}

}  // namespace ondrel

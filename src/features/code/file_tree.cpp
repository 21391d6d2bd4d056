/*
 * Lists a project's files for the editor, and the entries of a single folder. The file list comes
 * from git when git answers in full, otherwise from a walk of the folders; both ways end in sorted
 * paths relative to the project, held to kTreeMaxFiles. A single folder's entries come from the
 * tool instead, and its refusal is part of the answer, not a Failure.
 */
#include "features/code/file_tree.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/code/project_files.hpp"
#include "features/code/tool_reads.hpp"
#include "features/hostfs/client.hpp"

namespace ondrel::code {

namespace {

std::optional<std::string> git_stdout(HostFileService& host_files, const HostArg& host, const std::string& folder,
                                      const std::vector<std::string>& args) {
  // Output cut at the cap is no answer either.
  auto r = host_git(host_files, host, folder, args);
  if (!r || r->code != 0 || r->cut) return std::nullopt;
  return std::move(r->out);
}

// Each name ends in NUL: for a, NUL, b, NUL the cuts fall at offsets 1 and 3 and give a and b. A
// last name without its NUL is taken too, and empty names are dropped.
std::vector<std::string> nul_split(std::string_view out) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < out.size()) {
    size_t z = out.find('\0', i);
    if (z == std::string_view::npos) z = out.size();
    if (z > i) names.push_back(text::utf8_lossy(out.substr(i, z - i)));
    i = z + 1;
  }
  return names;
}

bool skipped_folder(const std::string& name) {
  static constexpr std::string_view kSkipped[] = {"dist",   "venv",        "build",       ".venv",
                                                  "target", "__pycache__", "node_modules"};
  // The dot rule is asked of folders only: .git is passed over, while a file such as .gitignore is
  // listed.
  return name.starts_with('.') || std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

}  // namespace

Json FileList::to_json() const { return write_record(*this); }

std::expected<FileList, Failure> list_project_files(HostFileService& host_files, const HostArg& host,
                                                    std::string_view cwd) {
  // Listed afresh each time, on a host too.
  FreshHostCalls fresh;
  auto root = TRY(check_project_dir(host_files, host, cwd));
  FileList list;
  if (auto listed = git_stdout(host_files, host, root,
                               {"ls-files", "-z", "--cached", "--others", "--exclude-standard"})) {
    list.files = nul_split(*listed);
    // git names an unmerged path once for each of its stages. unique drops only equal neighbours,
    // so the sort comes first.
    std::sort(list.files.begin(), list.files.end());
    list.files.erase(std::unique(list.files.begin(), list.files.end()), list.files.end());
    // --cached also names tracked files that are gone from disk, so these are taken out; when this
    // second call fails, they stay in the list.
    if (auto deleted = git_stdout(host_files, host, root, {"ls-files", "-z", "--deleted"})) {
      auto gone = nul_split(*deleted);
      std::sort(gone.begin(), gone.end());
      std::erase_if(list.files, [&](const std::string& f) { return std::binary_search(gone.begin(), gone.end(), f); });
    }
    if (list.files.size() > kTreeMaxFiles) {
      list.files.resize(kTreeMaxFiles);
      list.truncated = true;
    }
    list.source = "git";
    return list;
  }
  list.truncated = walk_project_folder(host_files, host, root, root, list.files, 0);
  std::sort(list.files.begin(), list.files.end());
  list.source = "walk";
  return list;
}

bool walk_project_folder(HostFileService& host_files, const HostArg& host, const std::string& root,
                         const std::string& folder, std::vector<std::string>& list, int depth) {
  // The project folder is depth 0, so folders at kWalkMaxDepth are still listed; deeper ones are
  // left out without marking the list as cut.
  if (depth > kWalkMaxDepth) return false;
  // A host lists at most 20,000 names of a folder. Such a cut makes the
  // answer yes, but the other folders are still walked; only a full list
  // ends the walk at once.
  bool cut = false;
  auto entries = hostfs_list_dir(host_files, host, folder, &cut);
  if (!entries) return false;
  for (const auto& e : *entries) {
    // Tested before each entry, so a list filled by the folder's last entry is not called cut
    // here; true means that an entry was left unvisited.
    if (list.size() >= kTreeMaxFiles) return true;
    // Links are not followed: one that points to a folder above would send the walk round in
    // circles.
    if (e.link) continue;
    // The path is built from the name's own bytes, which may not be UTF-8.
    std::string path = join_path(folder, e.fs_name.empty() ? e.name : e.fs_name);
    if (e.dir) {
      if (skipped_folder(e.name)) continue;
      if (walk_project_folder(host_files, host, root, path, list, depth + 1)) {
        if (list.size() >= kTreeMaxFiles) return true;
        cut = true;
      }
    } else if (e.file && e.name != ".DS_Store") {
      // The root and its slash are cut off: with root /p, /p/src/x loses 3 bytes and becomes
      // src/x; with root / only 1 byte goes. The cut comes before the UTF-8 repair, which can
      // change lengths.
      std::string rel = text::utf8_lossy(path.substr(root == "/" ? 1 : root.size() + 1));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      list.push_back(std::move(rel));
    }
  }
  return cut;
}

std::expected<FolderEntries, Failure> folder_entries(HostFileService& host_files, const HostArg& host,
                                                     std::string_view cwd, std::string_view dir) {
  FreshHostCalls fresh;
  auto root = TRY(check_project_dir(host_files, host, cwd));
  std::string folder = root;
  if (!text::trim(dir).empty()) {
    auto rel = TRY(relative_project_path(root, dir));
    folder = join_path(root, rel);
  }
  auto o = call_ondrel_tool(host_files, host, "ctx_tree", Json{{"path", folder}, {"depth", 1}, {"show_hidden", true}},
                            root);
  using K = ToolOutcome::Kind;
  if (o.kind == K::Unavailable) return FolderUnlisted{{}, "Ondrel did not answer."};
  if (o.kind == K::Failed) return FolderUnlisted{{}, refusal_sentence(o.text)};
  // A call that did not fail may still hold no listing, so this is asked before the text is parsed
  // as one.
  if (ctx_tree_unlisted(o.text)) return FolderUnlisted{{}, "Ondrel answered without listing the folder."};
  return FolderListed{{}, parse_ctx_tree(o.text), o.via};
}

std::expected<Json, Failure> list_folder_entries(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                                 std::string_view dir) {
  return write_record(TRY(folder_entries(host_files, host, cwd, dir)));
}

}  // namespace ondrel::code

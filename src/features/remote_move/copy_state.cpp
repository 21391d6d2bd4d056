/*
 * Reads the git state of a folder with one shell script per side and compares two such states for
 * a move. The script prints each answer under its own @@ marker, and the parser turns the sections
 * into a CopyState or into "missing" or "norepo". Comparing takes two rounds: the first finds
 * paths that must stay behind, the second reads both sides again without them, so that their tree
 * ids can be compared directly. The later checks work on those states and run nothing themselves,
 * except for the list of changed files.
 */
#include "features/remote_move/copy_state.hpp"

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"

namespace ondrel::move {

namespace {

// Keeps the last character, so "/" stays "/" while "a//" becomes "a".
std::string without_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The non-empty lines of one section, each without a final carriage return; a section that was not
// printed gives an empty list.
std::vector<std::string> section_lines(const MarkerSections& sections, std::string_view tag) {
  std::vector<std::string> out;
  auto it = sections.find(tag);
  if (it == sections.end()) return out;
  std::string_view all = it->second;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Object ids go into later scripts as they are, so only hexadecimal ids are
// taken from a copy's answer.
bool is_object_id(std::string_view s) {
  // Git's full ids have 40 or 64 digits; shorter ones down to 4 pass, capital letters do not.
  if (s.size() < 4 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The names are those the script's busy loop prints; what is left over is rebase-merge or
// rebase-apply.
std::string busy_operation(std::string_view first) {
  if (first == "MERGE_HEAD") return "merge";
  if (first == "CHERRY_PICK_HEAD") return "cherry-pick";
  if (first == "REVERT_HEAD") return "revert";
  return "rebase";
}

// Git prints the prefix with a final slash and prints nothing at the top, so "web/app/" is shown
// as "web/app" and an empty prefix in words.
std::string shown_prefix(std::string_view p) {
  while (p.ends_with('/')) p.remove_suffix(1);
  return p.empty() ? std::string("the top folder") : std::string(p);
}

// Which of `paths` the copy at `top` ignores.
std::expected<std::vector<std::string>, std::string> list_ignored_paths(const SideRunner& run, std::string_view top,
                                                                        const std::vector<std::string>& paths) {
  // Saves a run on the other side when there is nothing to ask.
  if (paths.empty()) return std::vector<std::string>{};
  std::string input;
  for (const auto& p : paths) input.append(p).push_back('\0');
  // git check-ignore exits 1 when no path is ignored, so the exit state is not taken as a failure
  // here. With -z both input and output are cut at NUL bytes, which no path can contain.
  auto r = TRY(run("cd " + q(top) + " && git check-ignore --stdin -z", std::move(input), seconds(kIgnoreTest)));
  return split_nul(r.out);
}

// Compares the last path part only: "web/node_modules/" counts, "node_modules_old" does not.
bool is_node_modules(std::string_view entry) {
  std::string e = without_trailing_slashes(entry);
  size_t slash = e.rfind('/');
  return (slash == std::string::npos ? e : e.substr(slash + 1)) == "node_modules";
}

}  // namespace

// Builds one script so that a side is read in a single run. A command that fails leaves its
// section empty, which the parser takes as an absent value. The person's index is not changed, but
// the tree ids come from git write-tree, which stores tree objects in the repository.
std::string copy_state_script(std::string_view folder, const std::vector<std::string>& excludes) {
  std::string ex;
  for (const auto& e : excludes) {
    std::string_view p = e;
    while (p.ends_with('/')) p.remove_suffix(1);
    // `literal` keeps characters such as * and [ in a file name from acting as patterns, and the
    // quoting keeps the shell from reading them.
    ex += " " + q(":(exclude,literal)" + std::string(p));
  }
  std::string s;
  s += "D=" + shell_quote_remote_path(folder) + "\n";
  // Both early ends exit 0 with a marker of their own, so the parser can tell them from a reading
  // that broke off.
  s += "cd \"$D\" 2>/dev/null || { echo @@missing; exit 0; }\n";
  s += "top=$(git rev-parse --show-toplevel 2>/dev/null) || { echo @@norepo; exit 0; }\n";
  // Must come before the step to the top folder, where the prefix would always be empty.
  s += "echo @@prefix; git rev-parse --show-prefix\n";
  // From here on paths are relative to the top folder, and the untracked list covers the whole
  // repository instead of one subfolder.
  s += "cd \"$top\" || exit 3\n";
  s += "echo @@top; pwd -P\n";
  // Prints nothing on a detached HEAD, which leaves the branch absent.
  s += "echo @@branch; git symbolic-ref --short -q HEAD\n";
  s += "echo @@head; git rev-parse -q --verify HEAD\n";
  s += "echo @@htree; git rev-parse -q --verify 'HEAD^{tree}'\n";
  // --git-path finds the right place also in a linked worktree, whose git files are not in a plain
  // .git folder.
  s += "echo @@busy; for f in MERGE_HEAD CHERRY_PICK_HEAD REVERT_HEAD rebase-merge rebase-apply; do [ -e "
       "\"$(git rev-parse --git-path $f)\" ] && echo $f; done\n";
  // --directory gives a wholly untracked folder as one entry with a final slash. The NUL bytes
  // become line feeds because the sections are read by lines.
  s += "echo @@untracked; git ls-files -o --exclude-standard --directory --no-empty-directory -z | tr '\\0' '\\n'\n";
  // An untracked folder listed as one entry hides the dependency folders inside it, so each entry
  // ending in a slash is searched. For "web/" holding web/node_modules, the list above has "web/"
  // and this one "web/node_modules". An entry that is itself node_modules is skipped by -mindepth
  // 1 and caught later by is_node_modules.
  s += "echo @@nm; git ls-files -o --exclude-standard --directory --no-empty-directory -z | while IFS= read -r -d '' "
       "p; do case \"$p\" in */) find \"./$p\" -mindepth 1 -name node_modules \\( -type d -o -type l \\) -prune "
       "-print 2>/dev/null | sed 's|^\\./||' ;; esac; done\n";
  // Fails while the index has unmerged entries, so the index tree is then absent.
  s += "echo @@itree; git write-tree 2>/dev/null\n";
  s += "idx=$(git rev-parse --git-path index)\n";
  // The working tree is staged into a copy of the index, so the person's own staging stays as it
  // is. The shell's process id in the name keeps two readings at once apart.
  s += "tmp=\"$idx.cloud-move.$$\"\n";
  s += "rm -f \"$tmp\"; [ -f \"$idx\" ] && cp \"$idx\" \"$tmp\"\n";
  s += "# `add` exits 1 when a left-out path is ignored on this side; the tree it built is still right.\n";
  // Staging everything under the top folder, deletions included, and writing the tree gives one id
  // for the working files without the excluded paths.
  s += "echo @@wtree; GIT_INDEX_FILE=\"$tmp\" git add -A -- ." + ex +
       " >/dev/null 2>&1; GIT_INDEX_FILE=\"$tmp\" git write-tree 2>/dev/null\n";
  s += "rm -f \"$tmp\" \"$tmp.lock\"\n";
  // Comes last, so an answer without it is known to be cut short.
  s += "echo @@end\n";
  return s;
}

std::expected<CopyRead, std::string> parse_copy_state(std::string_view out, std::string_view err) {
  const auto sections = parse_marker_lines(out);
  if (sections.contains("missing")) return CopyRead{CopyKind::missing, {}};
  if (sections.contains("norepo")) return CopyRead{CopyKind::norepo, {}};
  // Tested after the two early ends, which never print this marker.
  if (!sections.contains("end")) {
    std::string line = first_line_of(err);
    return std::unexpected("the folder's git state could not be read" + (line.empty() ? "" : ": " + line));
  }
  CopyState st;
  st.top = marker_value(sections, "top").value_or("");
  st.prefix = marker_value(sections, "prefix").value_or("");
  st.branch = marker_value(sections, "branch");
  st.head = marker_value(sections, "head");
  st.htree = marker_value(sections, "htree");
  st.itree = marker_value(sections, "itree");
  st.wtree = marker_value(sections, "wtree");
  st.untracked = section_lines(sections, "untracked");
  st.nm = section_lines(sections, "nm");
  st.busy = section_lines(sections, "busy");
  // An absent id is allowed, for instance before the first commit; an id that is present but
  // malformed refuses the whole reading.
  for (const auto* id : {&st.head, &st.htree, &st.itree, &st.wtree})
    if (*id && !is_object_id(**id)) return std::unexpected(std::string("the folder's git state could not be read"));
  return CopyRead{CopyKind::repo, std::move(st)};
}

std::expected<CopyRead, std::string> read_copy_state(const SideRunner& run, std::string_view folder,
                                                     const std::vector<std::string>& excludes) {
  // The script's exit state is not looked at: the markers in the output decide, and the error text
  // only fills in the sentence.
  auto r = TRY(run(copy_state_script(folder, excludes), std::nullopt, seconds(kStateRead)));
  return parse_copy_state(r.out, r.err);
}

// A side that cannot be read gives an error, while a state that forbids the move gives a
// Comparison of kind blocked with its sentence. The first reading leaves nothing out, since the
// untracked lists are needed to find what has to stay behind.
std::expected<Comparison, std::string> compare_copies(const Side& src, const Side& dst, std::string_view label) {
  auto a = TRY(read_copy_state(src.run, src.folder, {}));
  auto b = TRY(read_copy_state(dst.run, dst.folder, {}));
  Comparison c;
  c.kind = Comparison::blocked;
  if (a.kind == CopyKind::missing) {
    c.sentence = src.folder + " is not on " + src.name + " any more.";
    return c;
  }
  if (a.kind == CopyKind::norepo) {
    if (b.kind == CopyKind::missing) {
      c.sentence = std::string(label) + " does not exist. Make the folder there first.";
      return c;
    }
    // The source is no repository and the target folder exists, whether or not that one is a
    // repository.
    c.kind = Comparison::not_repo;
    return c;
  }
  if (b.kind == CopyKind::missing) {
    c.sentence = std::string(label) + " does not exist. Add the worktree there first (git worktree add).";
    return c;
  }
  if (b.kind == CopyKind::norepo) {
    c.sentence = std::string(label) + " is no git repository.";
    return c;
  }
  std::vector<std::string> left;
  // Dependency folders of both sides count, so that one present on a single side makes no
  // difference.
  for (const auto* st : {&a.state, &b.state}) {
    for (const auto& u : st->untracked)
      if (is_node_modules(u)) left.push_back(u);
    left.insert(left.end(), st->nm.begin(), st->nm.end());
  }
  // Each side is asked about the other's untracked paths. If build.log is untracked at the source
  // and ignored at the target, only the source's tree would contain it, and the copies would never
  // look the same.
  auto dst_ignores = TRY(list_ignored_paths(dst.run, b.state.top, a.state.untracked));
  auto src_ignores = TRY(list_ignored_paths(src.run, a.state.top, b.state.untracked));
  left.insert(left.end(), dst_ignores.begin(), dst_ignores.end());
  left.insert(left.end(), src_ignores.begin(), src_ignores.end());
  // Entries from the untracked list may end in a slash and those from the search do not; trimming
  // first lets sort_unique join the two forms.
  for (auto& p : left) p = without_trailing_slashes(p);
  sort_unique(left);
  if (!left.empty()) {
    // Both sides are read again with the same list; otherwise their working tree ids would cover
    // different sets of paths.
    a = TRY(read_copy_state(src.run, src.folder, left));
    b = TRY(read_copy_state(dst.run, dst.folder, left));
    // Time passed since the first reading, so a folder or its repository may have gone.
    if (a.kind != CopyKind::repo || b.kind != CopyKind::repo) {
      c.sentence = std::string(label) + " changed while it was read.";
      return c;
    }
  }
  c.kind = Comparison::both;
  c.src = std::move(a.state);
  c.dst = std::move(b.state);
  c.left_out = std::move(left);
  return c;
}

// Two absent values compare equal, so presence is tested first; testing `a` is enough, as equality
// then gives `b` a value too.
bool copies_same(const CopyState& a, const CopyState& b) {
  return a.head && a.itree && a.wtree && a.head == b.head && a.itree == b.itree && a.wtree == b.wtree;
}

bool copies_same_files(const SideRunner& local, const SideRunner& host, const std::string& mac_path,
                       const std::string& host_path) {
  // Compared as a move compares them, so what stays on one side (a
  // dependency folder, a file the other side ignores) makes no difference.
  auto c = compare_copies(Side{local, mac_path, "this computer"}, Side{host, host_path, "the host"}, host_path);
  return c && c->kind == Comparison::both && copies_same(c->src, c->dst);
}

bool copies_same_files(const std::string& alias, const std::string& mac_path, const std::string& host_path) {
  return copies_same_files(local_side(), host_side(alias), mac_path, host_path);
}

// HEAD's tree equal to the index means nothing is staged; the index equal to the working tree
// means nothing is changed or untracked, apart from the paths left out of the reading.
bool copy_clean(const CopyState& a) {
  return a.htree && a.itree && a.wtree && *a.htree == *a.itree && *a.itree == *a.wtree;
}

// An absent id is shown as "-", so there are always three parts with a space between them.
std::string copy_fingerprint(const CopyState& a) {
  auto part = [](const std::optional<std::string>& v) { return v ? v->substr(0, 10) : std::string("-"); };
  return part(a.head) + " " + part(a.itree) + " " + part(a.wtree);
}

// The order matters: problems of the source come first, then the folder's place, and equal copies
// pass before the target's own state is judged.
std::optional<std::string> check_move_compatibility(const CopyState& src, const CopyState& dst, std::string_view label,
                                                    std::string_view src_name) {
  const std::string l(label), n(src_name);
  if (!src.busy.empty())
    return "A " + busy_operation(src.busy.front()) + " is in progress on " + n + ". Finish it first.";
  if (!src.head || !src.itree || !src.wtree)
    return capitalised(n) + "'s copy has no commit yet or an unreadable index.";
  if (src.prefix != dst.prefix)
    return l + " is another folder of its repository (" + shown_prefix(dst.prefix) + " instead of " +
           shown_prefix(src.prefix) + ").";
  // Equal copies are accepted even when the target is on another branch, busy or has uncommitted
  // changes.
  if (copies_same(src, dst)) return std::nullopt;
  if (!dst.busy.empty()) return "A " + busy_operation(dst.busy.front()) + " is in progress in " + l + ".";
  auto branch = [](const CopyState& s) { return s.branch.value_or("a detached HEAD"); };
  // Two detached HEADs both have no branch and count as equal here.
  if (src.branch != dst.branch)
    return l + " is on " + branch(dst) + " and " + n + " on " + branch(src) + ". Switch it there first.";
  // The target's HEAD may differ from the source's, but its files must match its own HEAD, or work
  // there would be mixed with what arrives.
  if (!copy_clean(dst)) return l + " has uncommitted changes of its own. Commit or discard them there first.";
  return std::nullopt;
}

// `from`, `to` and `filter` enter the script unquoted, so callers must pass plain object ids and
// filter letters.
std::expected<std::vector<std::string>, std::string> list_changed_files(const SideRunner& run,
                                                                        std::string_view side_name,
                                                                        std::string_view top, std::string_view from,
                                                                        std::string_view to, std::string_view filter) {
  // --no-renames reports a renamed file as one deletion and one addition, so both names can
  // appear, as far as the filter lets them through.
  const std::string script = "cd " + q(top) +
                             " && git -c core.quotepath=off diff --name-only -z --no-renames --diff-filter=" +
                             std::string(filter) + " " + std::string(from) + " " + std::string(to);
  auto r = TRY(run(script, std::nullopt, seconds(kStateRead)));
  // A failed diff must not pass as an empty list, which would mean that nothing changed.
  if (!r.ok)
    return std::unexpected(std::string(side_name) + "'s changes could not be read (" + first_line_of(r.err) + ")");
  return split_nul(r.out);
}

}  // namespace ondrel::move

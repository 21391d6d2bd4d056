#include "features/remote_move/work_tree.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/remote_move/copy_state.hpp"

namespace ondrel::move {

namespace {

std::string failed_line(const ShellOutput& r) { return first_line_of(r.out + "\n" + r.err); }

std::expected<bool, std::string> commit_exists(const SideRunner& run, std::string_view top, std::string_view commit) {
  auto r = TRY(run("cd " + q(top) + " && git cat-file -e " + std::string(commit) + "^{commit} 2>/dev/null && echo yes",
                   std::nullopt, seconds(kCommitTest)));
  return text::trim(r.out) == "yes";
}

std::expected<ShellOutput, std::string> fetch_origin(const SideRunner& run, std::string_view top) {
  return run("cd " + q(top) +
                 " && GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' git fetch -q origin 2>&1",
             std::nullopt, seconds(kFetchPush));
}

std::string nul_list(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s.append(n).push_back('\0');
  return s;
}

}  // namespace

std::vector<std::string> removable_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.empty() || n.front() == '/') continue;
    bool ok = true;
    size_t start = 0;
    while (ok) {
      size_t at = n.find('/', start);
      std::string_view piece = std::string_view(n).substr(start,
                                                          at == std::string::npos ? std::string::npos : at - start);
      if (piece.empty() || piece == "." || piece == "..") ok = false;
      if (at == std::string::npos) break;
      start = at + 1;
    }
    if (ok) out.push_back(n);
  }
  return out;
}

std::string remove_names_loop(std::string_view input) {
  return "while IFS= read -r -d '' p; do q=$p; bad=; while :; do case $q in */*) q=${q%/*};; *) break;; esac; "
         "[ -L \"$q\" ] && bad=1; done; [ -n \"$bad\" ] || rm -f -- \"$p\"; done" +
         (input.empty() ? std::string() : " < " + std::string(input));
}

std::expected<void, std::string> move_work_tree(const Side& src, const Side& dst, std::string_view label_view,
                                                MoveResult& result) {
  const std::string label(label_view);
  MoveResult out = result;
  auto cmp = TRY(compare_copies(src, dst, label));
  if (cmp.kind == Comparison::not_repo) return std::unexpected(std::string("the folder changed during the move"));
  if (cmp.kind == Comparison::blocked) return std::unexpected(cmp.sentence);
  const CopyState& s = cmp.src;
  CopyState d = cmp.dst;
  const std::string src_top = q(s.top);
  const std::string dst_top = q(d.top);
  if (copies_same(s, d)) {
    out.fingerprint = copy_fingerprint(s);
    result = out;
    return {};
  }
  if (auto why = check_move_compatibility(s, d, label, src.name)) return std::unexpected(*why);

  auto read_dst_again = [&](std::string_view changed_sentence) -> std::expected<CopyState, std::string> {
    auto again = TRY(read_copy_state(dst.run, dst.folder, cmp.left_out));
    if (again.kind != CopyKind::repo) return std::unexpected(label + std::string(changed_sentence));
    return std::move(again.state);
  };

  if (d.head != s.head) {
    auto has = TRY(commit_exists(dst.run, d.top, *s.head));
    if (!has) {
      TRY(fetch_origin(dst.run, d.top));
      has = TRY(commit_exists(dst.run, d.top, *s.head));
    }
    if (!has) {
      if (!s.branch)
        return std::unexpected(capitalised(src.name) + "'s copy is on a detached HEAD " + dst.name + " does not have.");
      const std::string refspec = "refs/heads/" + *s.branch + ":refs/heads/" + *s.branch;
      auto push = TRY(src.run("cd " + src_top +
                                  " && GIT_TERMINAL_PROMPT=0 SKIP_PREFLIGHT=1 git push --no-verify -q origin " +
                                  q(refspec) + " 2>&1",
                              std::nullopt, seconds(kFetchPush)));
      if (!push.ok) return std::unexpected("Pushing " + *s.branch + " to origin failed: " + failed_line(push));
      out.pushed = true;
      auto f = TRY(fetch_origin(dst.run, d.top));
      has = TRY(commit_exists(dst.run, d.top, *s.head));
      if (!has)
        return std::unexpected(capitalised(dst.name) + " cannot fetch " + *s.branch + " from origin (" +
                               failed_line(f) + ").");
    }
    auto ff = TRY(dst.run("cd " + dst_top + " && git merge-base --is-ancestor HEAD " + *s.head +
                              " || { echo @@diverged; exit 1; }; git merge -q --ff-only " + *s.head + " 2>&1",
                          std::nullopt, seconds(kStateRead)));
    if (ff.out.find("@@diverged") != std::string::npos)
      return std::unexpected(label + " has commits " + src.name + " does not have. Bring them together first.");
    if (!ff.ok) return std::unexpected(label + ": fast-forward failed" + in_parens(failed_line(ff)));
    out.fast_forward = true;
    auto again = TRY(read_dst_again(" changed during the move"));
    d = std::move(again);
    if (d.head != s.head)
      return std::unexpected(label + " is not at " + src.name + "'s commit after the fast-forward.");
  }
  if (copies_same(s, d)) {
    out.fingerprint = copy_fingerprint(s);
    result = out;
    return {};
  }
  if (!copy_clean(d))
    return std::unexpected(label + " has uncommitted changes of its own. Commit or discard them there first.");

  auto diff = [&](const std::string& from, const std::string& to) {
    return src.run("cd " + src_top +
                       " && git -c core.quotepath=off diff --binary --full-index --no-renames --no-ext-diff "
                       "--no-textconv --no-color --no-relative --src-prefix=a/ --dst-prefix=b/ " +
                       from + " " + to,
                   std::nullopt, seconds(kStateRead));
  };
  auto a = TRY(diff(*s.head, *s.itree));
  auto b = TRY(diff(*s.itree, *s.wtree));
  if (!a.ok || !b.ok)
    return std::unexpected(capitalised(src.name) + "'s changes could not be read" +
                           in_parens(first_line_of(a.err + "\n" + b.err)));
  auto added = TRY(list_changed_files(src.run, src.name, s.top, *s.itree, *s.wtree, "A"));
  const std::string added_list = nul_list(removable_names(added));

  // One stream: patch A, patch B, then the created paths, split there by
  // the patches' lengths.
  const std::string sizes = "head -c " + std::to_string(a.out.size()) + " > \"$d/a\"\nhead -c " +
                            std::to_string(b.out.size()) + " > \"$d/b\"\ncat > \"$d/added\"\n";
  std::string input = std::move(a.out);
  input += b.out;
  input += added_list;
  const std::string script =
      "cd " + dst_top + " || exit 3\n" +
      "d=$(mktemp -d) || exit 3\n"
      "trap 'rm -rf \"$d\"' EXIT\n" +
      sizes + "undo() { git reset -q --hard HEAD; " + remove_names_loop("\"$d/added\"") +
      "; }\n"
      "ok=1\n"
      "if [ -s \"$d/a\" ]; then git apply --index --whitespace=nowarn \"$d/a\" 2>&1 || ok=0; fi\n"
      "if [ $ok = 1 ] && [ -s \"$d/b\" ]; then git apply --whitespace=nowarn \"$d/b\" 2>&1 || "
      "ok=0; fi\n"
      "if [ $ok = 0 ]; then undo; echo @@failed; exit 1; fi\n"
      "echo @@applied\n";
  auto applied = TRY(dst.run(script, std::move(input), seconds(kApply)));
  if (applied.out.find("@@applied") == std::string::npos) {
    std::string o = applied.out;
    for (size_t at; (at = o.find("@@failed")) != std::string::npos;) o.erase(at, 8);
    return std::unexpected(label + ": the changes did not apply and it was put back" +
                           in_parens(first_line_of(o + "\n" + applied.err)));
  }
  out.applied = true;
  auto again = TRY(read_dst_again(" changed during the move"));
  if (copies_same(s, again)) {
    out.fingerprint = copy_fingerprint(s);
    result = out;
    return {};
  }
  (void)dst.run("cd " + dst_top + " || exit 3\ngit reset -q --hard HEAD\n" + remove_names_loop(""), added_list,
                seconds(kIgnoreTest));
  return std::unexpected(label + " did not match " + src.name + " after applying (" + copy_fingerprint(again) +
                         " there, " + copy_fingerprint(s) + " here); it was put back.");
}

}  // namespace ondrel::move

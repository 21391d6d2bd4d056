/*
 * Brings a session's transcript and work from a host back to this computer. The Host is the source
 * and this computer the destination, so the comparison and the work tree step get their sides in
 * the opposite order to a move out. A preflight gathers the state and the first reason to refuse;
 * the run repeats it, copies the transcript, moves the work tree, and last measures the Host's
 * transcript again to notice a turn that went on meanwhile. A separate function measures the local
 * transcript and can cut it back to an earlier size.
 */
#include "features/remote_move/move_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote_move/copy_state.hpp"
#include "features/remote_move/secrets.hpp"
#include "features/remote_move/transcripts.hpp"
#include "features/remote_move/work_tree.hpp"

namespace ondrel::move {

namespace {

// These roots stay unexpanded here; the shell of the side that runs the script fills in the
// variables. Only the local one follows CLAUDE_CONFIG_DIR.
constexpr std::string_view kHostRoot = "$HOME/.claude";
constexpr std::string_view kLocalRoot = "${CLAUDE_CONFIG_DIR:-$HOME/.claude}";

std::string local_label(const std::string& cwd) { return "this computer's " + cwd; }

std::string back_conflict_sentence(const TranscriptPlan& p) {
  return "Its conversation on this computer has lines of its own (" + std::to_string(p.there) + " bytes here, " +
         std::to_string(p.here) + " on the Host). Nothing was replaced; compare the two files first.";
}

// An empty id counts as no id, so preflight and run both skip the transcript for it.
std::optional<std::string> id_of(const BackRequest& req) {
  if (!req.claude_id || req.claude_id->empty()) return std::nullopt;
  return req.claude_id;
}

}  // namespace

WrittenBackPreflight written_back_preflight(const BackPreflight& p) {
  // The values are matched by position with the fields of WrittenBackPreflight. Four neighbours
  // are bools, so a changed order would still compile and give wrong answers.
  return {p.rcwd,   p.transcript ? std::optional(written_plan(*p.transcript)) : std::nullopt,
          p.repo,   p.same,
          p.behind, p.missing,
          p.blocked};
}

Json to_json(const BackPreflight& p) { return write_record(written_back_preflight(p)); }

// The folder's own project directory is tried first, then the first match in any other project. If
// neither has the file, f keeps the first path, which is where a fresh copy is then written. The
// id goes into the script unquoted, so it must have passed is_valid_claude_id before it gets here.
std::string transcript_find_lines(std::string_view root, std::string_view folder, std::string_view id) {
  const std::string i(id);
  return "R=\"" + std::string(root) + "/projects\"\n" + "f=\"$R/" + transcript_folder_name(folder) + "/" + i +
         ".jsonl\"\n" + "if [ ! -f \"$f\" ]; then for g in \"$R\"/*/" + i +
         ".jsonl; do [ -f \"$g\" ] && { f=\"$g\"; break; }; done; fi\n";
}

std::expected<BackPlan, std::string> back_transcript_plan(const SideRunner& host, const SideRunner& local,
                                                          std::string_view rcwd, std::string_view cwd,
                                                          std::string_view id) {
  // The Host's transcript first, whole: a move back sends these very bytes.
  auto h = TRY(
      host(transcript_find_lines(kHostRoot, rcwd, id) + "if [ -f \"$f\" ]; then echo 1; cat \"$f\"; else echo 0; fi\n",
           std::nullopt, seconds(kStateRead)));
  // The first line is only the flag and everything after it is the transcript, so "1\nabc" gives
  // the three bytes "abc". Output without a line end means that the script did not get as far as
  // the flag.
  const size_t nl = h.out.find('\n');
  if (nl == std::string::npos)
    return std::unexpected("the Host's transcript could not be read (" + first_line_of(h.err) + ")");
  BackPlan out;
  // No transcript on the Host: the default plan goes back with size 0 and no bytes, and the local
  // side is not read.
  if (std::string_view(h.out).substr(0, nl) != "1") return out;
  out.host_bytes = h.out.substr(nl + 1);
  out.host_size = out.host_bytes.size();

  // The local side sends its size, the offset where its window starts, and at most its last 65536
  // bytes. A file of 100000 bytes gives "100000 34464" and then the bytes from offset 34464 to the
  // end.
  auto l = TRY(local(transcript_find_lines(kLocalRoot, cwd, id) +
                         "if [ -f \"$f\" ]; then s=$(wc -c < \"$f\" | tr -d ' '); else s=0; fi\n"
                         "from=$((s > 65536 ? s - 65536 : 0))\n"
                         "echo \"$s $from\"\n"
                         "if [ \"$s\" -gt 0 ]; then tail -c +$((from + 1)) \"$f\" | head -c $((s - from)); fi\n",
                     std::nullopt, seconds(kIgnoreTest)));
  const size_t lnl = l.out.find('\n');
  if (lnl == std::string::npos)
    return std::unexpected("this computer's transcript could not be read (" + first_line_of(l.err) + ")");
  std::vector<uint64_t> numbers;
  for (auto w : split_ws(std::string_view(l.out).substr(0, lnl)))
    if (auto n = read_unsigned(w)) numbers.push_back(*n);
  // Both numbers must be readable, or the offsets below would have no meaning.
  if (numbers.size() != 2) return std::unexpected(std::string("this computer's transcript could not be read"));
  const uint64_t s = numbers[0], from = numbers[1];
  const std::string_view window = std::string_view(l.out).substr(lnl + 1);
  std::string_view src_window;
  // The same range is taken from the Host's bytes: with 120000 bytes there and the file above
  // here, that is 34464 up to 100000. When the local file is the longer one, the range does not
  // exist on the Host and the window stays empty. The test also keeps substr inside the string.
  if (from <= s && s <= out.host_size) src_window = std::string_view(out.host_bytes).substr(from, s - from);
  out.plan = decide_transcript_plan(out.host_size, src_window, s, from, window);
  return out;
}

// A reason to refuse does not always end the work: after a transcript conflict the folder and the
// copies are still examined so that the other fields get filled. Later reasons are stored only if
// there is none yet.
std::expected<BackPreflight, std::string> move_back_preflight(const SideRunner& host, const SideRunner& local,
                                                              const std::string& home, const BackRequest& req) {
  const std::string& cwd = req.cwd;
  // This computer's folder must be absolute; the Host's may start at "~".
  if (!cwd.starts_with('/') || !is_valid_move_folder(cwd) || !is_valid_move_folder(req.rcwd))
    return std::unexpected(std::string("invalid folder"));
  const auto id = id_of(req);
  if (id && !is_valid_claude_id(*id)) return std::unexpected(std::string("invalid session"));
  BackPreflight p;
  p.rcwd = expand_home_path(home, req.rcwd);
  const std::string label = local_label(cwd);
  if (id) {
    auto plan = TRY(back_transcript_plan(host, local, p.rcwd, cwd, *id));
    p.transcript = plan.plan;
    if (plan.plan.kind == TranscriptPlan::conflict) p.blocked = back_conflict_sentence(plan.plan);
  }
  // A missing folder is an answer and not a failure, hence the closing "true".
  auto dir = TRY(local("[ -d " + q(cwd) + " ] && echo yes; true", std::nullopt, seconds(kSmallCheck)));
  if (text::trim(dir.out) != "yes") {
    p.missing = true;
    if (!p.blocked) p.blocked = cwd + " is not on this computer. Set the folder up here first.";
    return p;
  }
  auto cmp = TRY(compare_copies(Side{host, p.rcwd, "the Host"}, Side{local, cwd, "this computer"}, label));
  // Without a repository only the transcript can move, and p.repo stays false to tell the run so.
  if (cmp.kind == Comparison::not_repo) return p;
  if (cmp.kind == Comparison::blocked) {
    if (!p.blocked) p.blocked = cmp.sentence;
    return p;
  }
  const CopyState& there = cmp.src;
  const CopyState& here = cmp.dst;
  p.repo = true;
  p.same = copies_same(there, here);
  p.behind = there.head != here.head;
  // Compatibility is settled before the unpushed commits are listed, and a mismatch ends the
  // preflight with repo, same and behind already set.
  if (auto why = check_move_compatibility(there, here, label, "the Host")) {
    if (!p.blocked) p.blocked = *why;
    return p;
  }
  if (p.behind) {
    // These files are listed on the Host, because that is where the commits lie.
    auto unpushed = TRY(list_unpushed_files(host, "the Host", there.top, there.head.value_or(""), here.head));
    auto found = secret_looking(unpushed);
    if (!found.empty() && !p.blocked)
      p.blocked = "Unpushed commits on the Host contain files that look like secrets: " + joined_names(found) +
                  ". The move would push them to origin, so nothing was moved. Take them out of those commits on "
                  "the Host, then move again.";
  }
  return p;
}

// Nothing is written until the repeated preflight has passed. Later failures return an error
// without undoing earlier steps, so a transcript already copied stays when the work tree step
// fails.
std::expected<MoveResult, std::string> move_back_run(const SideRunner& host, const SideRunner& local,
                                                     const std::string& home, const BackRequest& req) {
  auto pre = TRY(move_back_preflight(host, local, home, req));
  if (pre.blocked) return std::unexpected(*pre.blocked);
  MoveResult r;
  r.home = home;
  r.rcwd = pre.rcwd;
  const auto id = id_of(req);
  std::optional<TranscriptPlan> copied;
  uint64_t host_size = 0;
  if (id) {
    // The preflight keeps the plan but not the Host's bytes, so both sides are read again. The
    // transcript may have changed since, which is why a conflict is tested once more.
    auto plan = TRY(back_transcript_plan(host, local, r.rcwd, req.cwd, *id));
    copied = plan.plan;
    host_size = plan.host_size;
    const auto kind = plan.plan.kind;
    if (kind == TranscriptPlan::conflict) return std::unexpected(back_conflict_sentence(plan.plan));
    // A fresh transcript is written under a temporary name and renamed, so a broken transfer does
    // not leave half a file under the real name. An append goes straight to the end of the
    // existing file. The umask keeps newly made files and folders private to the user, and an
    // equal transcript needs no write at all.
    if (kind == TranscriptPlan::fresh || kind == TranscriptPlan::append) {
      const bool fresh = kind == TranscriptPlan::fresh;
      // A fresh copy sends everything. For an append with 120000 bytes on the Host and from at
      // 100000, the last 20000 bytes are sent.
      const uint64_t offset = fresh ? 0 : plan.plan.from;
      const uint64_t sent = host_size - offset;
      // The bytes the plan read from the Host go here as they were.
      auto w = TRY(local("set -e\numask 077\n" + transcript_find_lines(kLocalRoot, req.cwd, *id) +
                             "mkdir -p \"$(dirname \"$f\")\"\n" +
                             (fresh ? "cat > \"$f.tmp\" && mv -f \"$f.tmp\" \"$f\"\n" : "cat >> \"$f\"\n") +
                             "wc -c < \"$f\" | tr -d ' '\n",
                         plan.host_bytes.substr(offset), seconds(kApply)));
      auto n = read_unsigned(text::trim(w.out));
      // The finished file must be exactly as long as the Host's. This catches a short write as
      // well as a local file that grew after the plan was made; a count that cannot be read is
      // also unequal.
      if (!w.ok || n != host_size)
        return std::unexpected("the transcript is " + std::to_string(n.value_or(0)) + " bytes on this computer, " +
                               std::to_string(host_size) + " on the Host (" + first_line_of(w.err) + ")");
      r.transcript_bytes = sent;
    }
  }
  if (pre.repo && !pre.same) {
    TRY(move_work_tree(Side{host, r.rcwd, "the Host"}, Side{local, req.cwd, "this computer"}, local_label(req.cwd), r));
  }
  // The Host is measured after the work tree has moved, so the check covers the whole time of the
  // move. A different size means that the transcript was written to meanwhile, and the caller gets
  // an error although the copies are already here.
  if (id && copied && copied->kind != TranscriptPlan::none) {
    auto sz = TRY(
        host(transcript_find_lines(kHostRoot, r.rcwd, *id) +
                 "if [ -f \"$f\" ]; then echo \"@@size $(wc -c < \"$f\" | tr -d ' ')\"; else echo '@@size -'; fi\n",
             std::nullopt, seconds(kCommitTest)));
    std::optional<std::string> value;
    std::string_view all = sz.out;
    size_t start = 0;
    // Lines before the "@@size " marker are skipped, so other output of the Host's shell does not
    // get taken for the size.
    while (start < all.size() && !value) {
      size_t nl = all.find('\n', start);
      std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.starts_with("@@size ")) value = std::string(text::trim(line.substr(7)));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    if (!value) return std::unexpected("the Host's transcript could not be read" + in_parens(first_line_of(sz.err)));
    if (auto n = read_unsigned(*value); n && *n != host_size)
      return std::unexpected(std::string("Its turn started on the Host during the move. Move it when the turn ends."));
  }
  return r;
}

// The file is only ever shortened. With cut at 5000, a file of 8000 bytes is cut and 5000
// returned, while one of 3000 stays as it is and 3000 is returned. Without cut it is just
// measured.
std::expected<std::optional<uint64_t>, std::string> back_transcript_size(const SideRunner& local,
                                                                         const std::string& cwd, const std::string& id,
                                                                         std::optional<uint64_t> cut) {
  if (!cwd.starts_with('/') || !is_valid_move_folder(cwd) || !is_valid_claude_id(id))
    return std::unexpected(std::string("invalid session"));
  auto r = TRY(
      local(transcript_find_lines(kLocalRoot, cwd, id) + "if [ -f \"$f\" ]; then printf '@@file %s\\n' \"$f\"; fi\n",
            std::nullopt, seconds(kSmallCheck)));
  std::optional<std::string> file;
  std::string_view all = r.out;
  for (size_t start = 0; start < all.size() && !file;) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("@@file ")) file = std::string(line.substr(7));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!file) {
    // No path and no error text means that there is no transcript, which is a valid answer; with
    // error text the search itself failed.
    if (r.err.empty()) return std::optional<uint64_t>{};
    return std::unexpected("this computer's transcript could not be read (" + first_line_of(r.err) + ")");
  }
  struct stat measured{};
  if (::stat(file->c_str(), &measured) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const uint64_t size = static_cast<uint64_t>(measured.st_size);
  if (!cut || size <= *cut) return std::optional<uint64_t>(size);
  // Only the very file that was measured is cut: a link or name swapped in
  // between leads elsewhere and is left alone.
  UniqueFd fd(::open(file->c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Device and inode together identify a file. The cut below goes through this same descriptor, so
  // a rename after this test cannot send it to another file.
  if (opened.st_dev != measured.st_dev || opened.st_ino != measured.st_ino || !S_ISREG(opened.st_mode))
    return std::unexpected(*file + " changed while it was measured; it was not cut.");
  // fsync comes before the return, so the new size is reported only once the system has accepted
  // the cut for storage.
  if (::ftruncate(fd.get(), static_cast<off_t>(*cut)) != 0 || ::fsync(fd.get()) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return std::optional<uint64_t>(*cut);
}

namespace {

// The work-folder check gets an empty list, since a move back has no host folder besides rcwd.
std::expected<std::string, std::string> checked_home(const BackRequest& req) {
  auto home = TRY(host_home(req.alias));
  if (auto refused = check_host_paths(req.alias, req.rcwd, {})) return std::unexpected(*refused);
  return home;
}

}  // namespace

std::expected<BackPreflight, std::string> remote_move_back_preflight(const BackRequest& req) {
  auto home = TRY(checked_home(req));
  return move_back_preflight(host_side(req.alias), local_side(), home, req);
}

std::expected<MoveResult, std::string> remote_move_back(const BackRequest& req) {
  auto home = TRY(checked_home(req));
  return move_back_run(host_side(req.alias), local_side(), home, req);
}

}  // namespace ondrel::move

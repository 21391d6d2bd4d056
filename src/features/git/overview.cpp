/*
 * Takes one snapshot of a git repository by running git commands and turning their text into
 * records. read_repository_overview finds the root first, runs the later commands there and hands
 * status, log and worktree output to parsers that work on text alone and skip entries they can't
 * read. A status, log or worktree command without a result leaves its part at the default instead
 * of ending the read. The cached lookup of forge programs is the one piece of state kept between
 * calls.
 */
#include "features/git/overview.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "base/process.hpp"
#include "features/git/repo_facts.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

// An unsigned decimal number with one optional leading "+".
std::optional<uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so the sum below can't wrap: with n at 1844674407370955161 the
    // digit 5 still fits, while 6 gives a quotient one lower and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;  // past the unsigned range
    n = n * 10 + digit;
  }
  return n;
}

// Split at single spaces into at most `max` fields, the last taking the rest.
std::vector<std::string_view> fields(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  // Stops one short of max so that a path with spaces stays whole: with max 3, "a b c d" gives
  // "a", "b" and "c d". Too few spaces give fewer fields, which callers detect by size.
  while (out.size() + 1 < max) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

StatusEntry status_entry(std::string_view xy, std::string_view sub, std::string path, std::optional<std::string> orig) {
  StatusEntry e;
  // A dot is git's mark for an unchanged side and also stands in for a missing letter. "M." gives
  // staged alone, ".M" unstaged alone and "MM" both.
  e.x = xy.size() > 0 ? std::string(1, xy[0]) : ".";
  e.y = xy.size() > 1 ? std::string(1, xy[1]) : ".";
  e.staged = e.x != ".";
  e.unstaged = e.y != ".";
  e.submodule = sub.starts_with('S');
  e.path = std::move(path);
  e.orig = std::move(orig);
  return e;
}

std::pair<BranchInfo, std::vector<StatusEntry>> parse_porcelain_status(std::string_view bytes) {
  BranchInfo b;
  std::vector<StatusEntry> entries;
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) nul = bytes.size();
    pieces.push_back(process::utf8_lossy(bytes.substr(start, nul - start)));
    start = nul + 1;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    if (p.starts_with("# ")) {
      std::string_view rest = p.substr(2);
      size_t sp = rest.find(' ');
      std::string_view key = rest.substr(0, sp);
      std::string_view value = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (key == "branch.oid") b.oid = std::string(value);
      else if (key == "branch.head") b.head = std::string(value);
      else if (key == "branch.upstream") b.upstream = std::string(value);
      else if (key == "branch.ab")
        for (auto w : split_words(value)) {
          // For "+2 -1" the branch is two commits ahead and one behind. An unreadable count leaves
          // the value as it was.
          if (w.starts_with('+')) {
            if (auto n = parse_count(w.substr(1))) b.ahead = *n;
          } else if (w.starts_with('-')) {
            if (auto n = parse_count(w.substr(1))) b.behind = *n;
          }
        }
      continue;
    }
    std::string_view kind = p.substr(0, p.find(' '));
    if (kind.size() != 1) continue;
    if (kind == "1") {
      auto f = fields(p, 9);
      if (f.size() != 9) continue;
      entries.push_back(status_entry(f[1], f[2], std::string(f[8]), std::nullopt));
    } else if (kind == "2") {
      std::optional<std::string> source;
      // Under -z a rename or copy puts its old path in the next piece. It is taken before the
      // field count is checked, so that a malformed entry doesn't leave that path behind to be
      // read as an entry of its own.
      if (i + 1 < pieces.size()) source = pieces[++i];
      auto f = fields(p, 10);
      if (f.size() != 10) continue;
      entries.push_back(status_entry(f[1], f[2], std::string(f[9]), std::move(source)));
    } else if (kind == "u") {
      auto f = fields(p, 11);
      if (f.size() != 11) continue;
      StatusEntry e;
      e.path = std::string(f[10]);
      e.x = e.y = "U";
      e.unstaged = e.conflict = true;
      e.submodule = f[2].starts_with('S');
      entries.push_back(std::move(e));
    } else if (kind == "?") {
      if (!p.starts_with("? ")) continue;
      StatusEntry e;
      e.path = std::string(p.substr(2));
      e.x = e.y = "?";
      e.unstaged = e.untracked = true;
      // With --untracked-files=all git lists untracked files one by one, so a path still ending in
      // a slash is a folder it did not enter, such as a repository inside this one.
      e.nested = !e.path.empty() && e.path.ends_with('/');
      entries.push_back(std::move(e));
    }
  }
  return {std::move(b), std::move(entries)};
}

std::optional<LogEntry> parse_log_line(std::string_view line) {
  std::vector<std::string_view> f;
  while (true) {
    size_t sep = line.find('\x1f');
    f.push_back(line.substr(0, sep));
    if (sep == std::string_view::npos) break;
    line.remove_prefix(sep + 1);
  }
  // A separator inside the subject would make a fifth field; such a line is dropped rather than
  // read with its fields shifted.
  if (f.size() != 4) return std::nullopt;
  LogEntry e{std::string(f[0]), std::string(f[1]), std::string(f[2]), 0};
  // Git gives seconds and the entry holds milliseconds: 1700000000 becomes 1700000000000. An
  // unreadable time, or one whose product would overflow, leaves 0 and keeps the entry.
  if (auto secs = parse_count(f[3]); secs && *secs <= UINT64_MAX / 1000) e.at = *secs * 1000;
  return e;
}

std::vector<WorktreeEntry> parse_worktree_list(std::string_view bytes) {
  std::string text = process::utf8_lossy(bytes);
  std::vector<WorktreeEntry> out;
  std::string_view rest = text;
  while (true) {
    // A blank line ends each worktree's block. What follows the last one has no path and so adds
    // nothing.
    size_t sep = rest.find("\n\n");
    std::string_view block = rest.substr(0, sep);
    std::optional<std::string> path;
    WorktreeEntry w;
    for (auto line : split_lines(block)) {
      size_t sp = line.find(' ');
      std::string_view key = line.substr(0, sp);
      std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      if (key == "worktree") path = std::string(value);
      else if (key == "HEAD") {
        // Seven bytes, unless that would cut a character.
        bool cut_ok = value.size() > 7 && (static_cast<unsigned char>(value[7]) & 0xC0) != 0x80;
        w.head = std::string(cut_ok ? value.substr(0, 7) : value);
      } else if (key == "branch") {
        if (value.starts_with("refs/heads/")) value.remove_prefix(11);
        w.branch = std::string(value);
      } else if (key == "bare") w.bare = true;
      else if (key == "detached") w.detached = true;
      else if (key == "locked") w.locked = true;
      else if (key == "prunable") w.prunable = true;
    }
    if (path) {
      w.path = std::move(*path);
      out.push_back(std::move(w));
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  return out;
}

ForgeTools forge_tools() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static std::optional<std::pair<Clock::time_point, ForgeTools>> cached;
  // Held through the lookup as well, so callers arriving together wait for one search instead of
  // each starting their own.
  std::lock_guard lk(mu);
  // A program installed or removed meanwhile shows up only after the 60 seconds. The steady clock
  // keeps a change of system time from stretching or cutting that wait.
  if (cached && Clock::now() - cached->first < std::chrono::seconds(60)) return cached->second;
  ForgeTools t{program_on_path("gh"), program_on_path("glab"), program_on_path("curl")};
  cached = std::pair{Clock::now(), t};
  return t;
}

Json to_json(const BranchInfo& b) { return write_record(b); }
Json to_json(const StatusEntry& e) { return write_record(e); }
Json to_json(const LogEntry& e) { return write_record(e); }
Json to_json(const WorktreeEntry& w) { return write_record(w); }

OverviewAnswer read_repository_overview(const std::string& cwd) {
  std::error_code ec;
  // No folder's name holds a NUL; the system would read the text only up to it.
  if (cwd.empty() || cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(cwd, ec))
    return NoRepository{};
  // A bare repository has no working tree to name here, so it too is answered with NoRepository.
  auto top_text = git_output(cwd, {"rev-parse", "--show-toplevel"});
  if (!top_text || top_text->empty()) return NoRepository{};
  RepositoryOverview o;
  o.root = *top_text;
  const std::string& top = o.root;

  auto status = run_git(top, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  std::tie(o.branch, o.files) = parse_porcelain_status(status ? *status : std::string());

  // In a repository without commits log fails and the list stays empty. %x1f writes the separator
  // that parse_log_line splits at.
  if (auto out = run_git(top, {"log", "-8", "--format=%h%x1f%s%x1f%an%x1f%ct"})) {
    std::string text = process::utf8_lossy(*out);
    for (auto line : split_lines(text))
      if (auto e = parse_log_line(line)) o.log.push_back(std::move(*e));
  }
  o.remotes = read_remotes(top);
  o.default_branch = default_branch(top, write_record(o.remotes));
  // MERGE_HEAD exists while a merge waits for its commit, so getting a result at all means one is
  // under way.
  o.merging = run_git(top, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).has_value();
  if (auto out = run_git(top, {"worktree", "list", "--porcelain"})) o.worktrees = parse_worktree_list(*out);
  o.tools = forge_tools();
  return o;
}

Json repository_overview(const std::string& cwd) { return write_record(read_repository_overview(cwd)); }

}  // namespace ondrel::git

/*
 * Decides whether a session's git worktree can go, removes or releases it, and then stops the
 * session's processes that still listen on ports from inside it. Shell scripts built here do the
 * work and answer in lines that start with "@@", which the parsers turn into structs. The scan
 * runs first; removal follows only if it was requested and the scan found no stop status, no
 * sharers and no precious files. Ports come last, after a successful removal on this machine.
 */
#include "features/session_lifecycle/cleanup.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/session_lifecycle/worktree_scripts.hpp"
#include "features/term_agent/term_agent.hpp"

namespace ondrel::lifecycle {

namespace {

using std::chrono::seconds;

// anc: this shell and its ancestors, never sharers and never stopped.
// mine: whether a process belongs to the session (by its session leader,
// then by walking its parents), a live other session's terminal winning.
// cwds: "<pid> <folder>" for every process whose folder can be read; find
// reads them all at once where it has -printf (BusyBox's has not).
constexpr std::string_view kProcessFunctions = R"(anc=" $$ "; _p=$PPID; _n=0
while [ "${_p:-0}" -gt 1 ] 2>/dev/null && [ $_n -lt 64 ]; do anc="$anc$_p "; _p=$(ps -o ppid= -p "$_p" 2>/dev/null | tr -d ' '); _n=$((_n+1)); done
mine() {
  case "$own" in " ") return 1;; esac
  _s=$(ps -o sid= -p "$1" 2>/dev/null | tr -d ' ')
  if [ -n "$_s" ]; then
    case "$skip" in *" $_s "*) return 1;; esac
    case "$own" in *" $_s "*) return 0;; esac
  fi
  _q=$1; _k=0
  while [ "${_q:-0}" -gt 1 ] 2>/dev/null && [ $_k -lt 64 ]; do
    case "$skip" in *" $_q "*) return 1;; esac
    case "$own" in *" $_q "*) return 0;; esac
    _q=$(ps -o ppid= -p "$_q" 2>/dev/null | tr -d ' '); _k=$((_k+1))
  done
  return 1
}
cwds() {
  if readlink /proc/self/cwd >/dev/null 2>&1; then
    _f=$(find /proc/self/cwd -maxdepth 0 -printf '%l' 2>/dev/null)
    if [ -n "$_f" ]; then
      find /proc/[0-9]*/cwd -maxdepth 0 -printf '%p %l\n' 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/cwd \(..*\)$|\1 \2|p'
    else
      for _e in /proc/[0-9]*; do _c=$(readlink "$_e/cwd" 2>/dev/null) && [ -n "$_c" ] && printf '%s %s\n' "${_e#/proc/}" "$_c"; done
    fi
  elif command -v lsof >/dev/null 2>&1; then
    lsof -nP -d cwd -Fpn 2>/dev/null | awk '/^p/{p=substr($0,2)} /^n/{print p, substr($0,2)}'
  fi
}
)";

// Splits on spaces and tabs, with no empty words for repeated blanks. The words are views into
// `s`, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// `none` means the scan met no reason to stop early; after each of the other three the script
// exits at once.
enum class ScanStatus { none, gone, other, mainco };

struct Scan {
  ScanStatus status = ScanStatus::none;
  // The worktree's resolved path, the main checkout's folder, the HEAD commit and the recorded
  // "made=" value. A field stays empty when the script had nothing to report, as `main` does when
  // the common git folder is not named .git.
  std::string real, main, tip, made;
  std::vector<std::string> sharers, precious;
};

// A marker with its value after one blank: the value trimmed.
bool take_value(std::string_view line, std::string_view marker, std::string& into) {
  // A mismatch leaves `into` alone, which lets read_scan try the markers in one || chain.
  if (!line.starts_with(marker)) return false;
  into = std::string(text::trim(line.substr(marker.size())));
  return true;
}

Scan read_scan(std::string_view answer) {
  Scan scan;
  for (auto raw : answer_lines(answer)) {
    std::string_view line = text::trim_end(raw);
    if (line == "@@gone") {
      scan.status = ScanStatus::gone;
      break;
    }
    if (line == "@@other") {
      scan.status = ScanStatus::other;
      break;
    }
    if (line == "@@mainco") {
      scan.status = ScanStatus::mainco;
      break;
    }
    // A marker printed with an empty value has lost its final blank to trim_end, so it matches
    // nothing here and the field stays empty.
    if (take_value(line, "@@real ", scan.real) || take_value(line, "@@main ", scan.main) ||
        take_value(line, "@@tip ", scan.tip) || take_value(line, "@@made ", scan.made))
      continue;
    // 9 and 11 are the lengths of the markers including the blank, and have to change with them.
    if (line.starts_with("@@sharer ")) scan.sharers.emplace_back(line.substr(9));
    else if (line.starts_with("@@precious ")) scan.precious.emplace_back(line.substr(11));
  }
  return scan;
}

// "zsh 4242" from the scan's "<pid> <command>" (" 4242" when the process
// ended before its name was read).
std::string sharer_text(std::string_view sharer) {
  auto blank = sharer.find(' ');
  std::string_view pid = sharer.substr(0, blank);
  std::string_view name = blank == std::string_view::npos ? std::string_view() : text::trim(sharer.substr(blank + 1));
  return std::string(name) + " " + std::string(pid);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

}  // namespace

Json cleanup_outcome_json(const CleanupOutcome& o) { return write_record(o); }

// The four values are inserted as they are, so each must arrive in a form that the shell reads as
// one word.
std::string worktree_scan_script(const std::string& folder, const std::string& id, const std::string& own,
                                 const std::string& skip) {
  std::string s = "d=" + folder + "; hs=" + id + "; own=" + own + "; skip=" + skip + "\n";
  s += std::string(kGitFolder) + " || { echo @@gone; exit 0; }\n";
  s += std::string(kHolderTest) + " || { echo @@other; exit 0; }\n";
  s += std::string(kCommonFolder) + "\n";
  // In a linked worktree the git folder differs from the common one; when both are the same, this
  // is the main checkout.
  s += "[ \"$gdw\" = \"$cd_\" ] && { echo @@mainco; exit 0; }\n";
  // pwd -P resolves symbolic links, because the folders reported for processes are real paths and
  // are compared with this one by prefix.
  s += "dd=$(cd \"$d\" && pwd -P)\n";
  s += "printf '@@real %s\\n' \"$dd\"\n";
  s += "[ \"$(basename \"$cd_\")\" = .git ] && printf '@@main %s\\n' \"$(dirname \"$cd_\")\"\n";
  s += "printf '@@tip %s\\n' \"$(git -C \"$d\" rev-parse HEAD 2>/dev/null)\"\n";
  s += "printf '@@made %s\\n' \"$(sed -n 's/^made=//p' \"$f\" 2>/dev/null | head -n 1)\"\n";
  s += kProcessFunctions;
  // The slash added to "$_c/" lets the folder itself match and keeps siblings out: for /w/a, both
  // /w/a and /w/a/src match, /w/ab does not. Linux appends " (deleted)" to a removed working
  // folder, so that is cut first. Whatever is neither an ancestor of this shell nor the session's
  // own is a sharer.
  s += "cwds | while read -r _p _c; do\n"
       "  _c=${_c% (deleted)}\n"
       "  case \"$_c/\" in \"$dd\"/*) ;; *) continue;; esac\n"
       "  case \"$anc\" in *\" $_p \"*) continue;; esac\n"
       "  mine \"$_p\" && continue\n"
       "  _m=$(ps -o comm= -p \"$_p\" 2>/dev/null); _m=${_m##*/}\n"
       "  printf '@@sharer %s %s\\n' \"$_p\" \"$_m\"\n"
       "done\n";
  // Of the files git ignores, only .env files and databases count as precious, and at most five
  // are reported; other ignored files do not block removal.
  s += "git -C \"$d\" ls-files -o -i --exclude-standard --directory 2>/dev/null | "
       "grep -E '(^|/)\\.env[^/]*/?$|\\.(db|sqlite|sqlite3)$' | head -n 5 | "
       "while IFS= read -r _x; do printf '@@precious %s\\n' \"$_x\"; done\n";
  return s;
}

std::string ports_script(const std::string& folder, const std::string& own, const std::string& skip) {
  std::string s = "dd=" + folder + "; own=" + own + "; skip=" + skip + "\n";
  s += "command -v lsof >/dev/null 2>&1 || { echo @@nolsof; exit 0; }\n";
  s += kProcessFunctions;
  // A listener is stopped only if it belongs to the session and its working folder lies inside the
  // worktree; one whose folder cannot be read is left alone. Its ports are read before the signal,
  // since they may be gone afterwards. "@@freed" means that TERM was sent, not that the process
  // has ended.
  s +=
      "for _p in $(lsof -nP -iTCP -sTCP:LISTEN -t 2>/dev/null | sort -n -u); do\n"
      "  case \"$anc\" in *\" $_p \"*) continue;; esac\n"
      "  mine \"$_p\" || continue\n"
      "  _c=$(readlink \"/proc/$_p/cwd\" 2>/dev/null) || "
      "_c=$(lsof -a -p \"$_p\" -d cwd -Fn 2>/dev/null | sed -n 's/^n//p' | head -n 1)\n"
      "  _c=${_c% (deleted)}\n"
      "  [ -n \"$_c\" ] || continue\n"
      "  case \"$_c/\" in \"$dd\"/*) ;; *) continue;; esac\n"
      "  _ports=$(lsof -a -p \"$_p\" -nP -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*:\\([0-9][0-9]*\\)$/\\1/p' "
      "| sort -n -u | tr '\\n' ' ')\n"
      "  kill -TERM \"$_p\" 2>/dev/null && printf '@@freed %s %s\\n' \"$_p\" \"${_ports% }\"\n"
      "done\n"
      "echo @@done\n";
  return s;
}

// A missing lsof turns the whole answer into a note. Otherwise the result is a list, and an empty
// one means that nothing was stopped.
std::variant<std::vector<FreedListener>, std::string> parse_ports_answer(std::string_view answer) {
  std::vector<FreedListener> freed;
  for (auto line : answer_lines(answer)) {
    if (text::trim(line) == "@@nolsof") return std::string(kNoLsof);
    if (!line.starts_with("@@freed ")) continue;
    auto w = words(line.substr(8));
    if (w.empty()) continue;
    auto pid = parse_process_id(w[0]);
    if (!pid) continue;
    FreedListener f{*pid, {}};
    for (size_t i = 1; i < w.size(); ++i) {
      auto port = parse_process_id(w[i]);
      // The bound keeps the cast to 16 bits lossless: "@@freed 4242 3000 70000" gives process 4242
      // with port 3000 only.
      if (port && *port <= 65535) f.ports.push_back(static_cast<uint16_t>(*port));
    }
    freed.push_back(std::move(f));
  }
  return freed;
}

std::expected<CleanupOutcome, std::string> cleanup_session_worktree(const CleanupRequest& r) {
  auto place = TRY(check_place(r.folder, r.host));
  auto id = session_id_value(r.session_id);
  const std::string folder = folder_value(place);

  auto answer = TRY(run_place_script(
      place, worktree_scan_script(folder, id, pid_list_value(r.own), pid_list_value(r.skip)), seconds(60)));
  Scan scan = read_scan(answer);

  CleanupOutcome out;
  // With the folder gone there is nothing to release, so no second script runs.
  if (scan.status == ScanStatus::gone) return out;
  // The holder test failed, so the worktree is left as it is, without even a release.
  if (scan.status == ScanStatus::other) {
    out.kept = "it is not this session's any more";
    if (r.ports) out.ports_note = "the worktree was kept";
    return out;
  }
  auto release = [&]() -> std::expected<void, std::string> {
    TRY(run_place_script(place, release_script(folder, id, false), seconds(30)));
    return {};
  };
  bool removal_asked = false;
  // The first reason that applies is the one reported. When removal was not requested, the
  // worktree stays with no reason given; it is still released below, as in the other kept cases.
  if (scan.status == ScanStatus::mainco) {
    out.kept = "it is the main checkout";
  } else if (!r.worktree) {
  } else if (!scan.sharers.empty()) {
    out.kept = "another session or terminal works in it (" + sharer_text(scan.sharers.front());
    // Only the first sharer is named: three of them, led by zsh 4242, read "(zsh 4242 and 2
    // more)".
    if (scan.sharers.size() > 1) out.kept += " and " + std::to_string(scan.sharers.size() - 1) + " more";
    out.kept += ")";
  } else if (!scan.precious.empty()) {
    out.kept = "it has local files git ignores: " + joined(scan.precious, ", ");
  } else {
    removal_asked = true;
  }

  if (!removal_asked) {
    TRY(release());
  } else {
    // The removal script can still decline; `kept` then carries its reason and `removed` is not
    // set.
    auto removal = TRY(run_place_script(place, removal_script(folder, id, r.keep_branch), seconds(60)));
    auto parsed = parse_removal_answer(removal);
    out.kept = parsed.kept;
    out.branch = parsed.branch;
    if (parsed.removed) {
      out.removed = true;
      for (auto line : answer_lines(removal))
        if (line == "@@branch-kept") out.branch_kept = true;
      // These come from the earlier scan, because a removed folder can no longer be asked.
      out.main = scan.main;
      out.tip = scan.tip;
      out.made = scan.made;
      out.removal_answer = std::move(removal);
    }
  }

  if (!r.ports) return out;
  // Processes are stopped only once the worktree is really gone; in a kept one they go on running.
  if (!out.removed) {
    out.ports_note = "the worktree was kept";
  } else if (place.host) {
    out.ports_note = "it ran on a host";
  } else if (r.own.empty()) {
    out.ports_note = "its processes were not recorded";
  } else if (!scan.real.starts_with('/')) {
    // Without the folder every listener of the session would match.
    out.ports_note = "its folder is not known";
  } else {
    // The folder no longer exists, so the path resolved during the scan has to serve. Linux now
    // reports a process's folder as "/w/a (deleted)", which ports_script strips before comparing.
    auto ports = TRY(
        run_local_bash(ports_script(process::shell_quote(scan.real), pid_list_value(r.own), pid_list_value(r.skip))));
    auto parsed = parse_ports_answer(ports);
    if (auto* note = std::get_if<std::string>(&parsed)) out.ports_note = *note;
    else out.freed = std::get<std::vector<FreedListener>>(parsed);
  }
  return out;
}

}  // namespace ondrel::lifecycle

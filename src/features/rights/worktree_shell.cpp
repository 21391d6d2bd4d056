/*
 * Builds shell scripts as strings; nothing is run from here. Each script starts with variable
 * assignments, then function definitions, then a body that calls them, and the parts talk through
 * global shell variables: f is the holder file in the worktree's git folder, hread fills the
 * variables beginning with o from it, and hlive turns those into live. The directory "$f.lock" is
 * the lock for granting and clearing. Refusals also end in exit 0, so a caller has to read the
 * marker lines and not the exit status.
 */
#include "features/rights/worktree_shell.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/session_lifecycle/host_scripts.hpp"

namespace ondrel::rights {

namespace {

// The holder file's git folder, or the "not a git worktree" answer (told
// with the folder as the caller named it, $dp).
constexpr std::string_view kHolderFolder =
    "_gd=$(cd \"$d\" 2>/dev/null && git rev-parse --git-dir 2>/dev/null) && "
    "gdw=$(cd \"$d\" && cd \"$_gd\" 2>/dev/null && pwd -P) && [ -n \"$_gd\" ] && [ -n \"$gdw\" ] || "
    "{ echo @@err; printf '%s\\n' \"$dp is not a git worktree\"; exit 0; }\n"
    "f=\"$gdw/ondrel-holder\"\n";

}  // namespace

// A holder counts as live through its process, its tmux session or its age, tried in that order.
// The tmux value is "socket:session", cut at the first colon, and the "=" asks tmux for an exact
// name. An at= less than 120 seconds old gives "starting", which covers a session whose process or
// tmux is not up yet; 10# keeps a leading zero from being read as octal. hlive looks only at the
// globals, so hread must have run before it.
std::string holder_library() {
  // A pid alone can be reused, so palive also compares start times, and psame accepts two seconds
  // of difference: 10:00:05 and 10:00:07 match, 10:00:08 does not. Without ps, a "not permitted"
  // answer from kill -0 still proves that the process exists. lockon relies on mkdir being atomic
  // and gives up at its 51st failed try, after about five seconds. lktake renames a stale lock and
  // checks its age again, because another start may have replaced it in between; a fresh one is
  // put back.
  return R"SH(pstart() {
  _pt=$(LC_ALL=C ps -o lstart= -p "$1" 2>/dev/null) || return 0
  set -f; set -- $_pt; set +f
  printf '%s' "$*"
}
psecs() { LC_ALL=C date -d "$1" +%s 2>/dev/null || LC_ALL=C date -j -f '%a %b %d %T %Y' "$1" +%s 2>/dev/null; }
psame() {
  [ "$1" = "$2" ] && return 0
  _pa=$(psecs "$1"); _pb=$(psecs "$2")
  [ -n "$_pa" ] && [ -n "$_pb" ] || return 1
  _pd=$((_pa - _pb)); [ "$_pd" -le 2 ] && [ "$_pd" -ge -2 ]
}
palive() {
  [ -n "$1" ] || return 1
  if command -v ps >/dev/null 2>&1; then
    _ps=$(pstart "$1"); [ -n "$_ps" ] || return 1
    [ -z "$2" ] || psame "$_ps" "$2"
  else
    _pe=$(LC_ALL=C; export LC_ALL; kill -0 "$1" 2>&1) && return 0
    case $_pe in *ermitted*) return 0 ;; esac
    return 1
  fi
}
lkstale() { [ -n "$(find "$1" -maxdepth 0 -mmin +2 2>/dev/null)" ]; }
lktake() {
  if ! mkdir "$1.take" 2>/dev/null; then
    lkstale "$1.take" && rm -rf "$1.take"
    return 0
  fi
  if lkstale "$1" && mv "$1" "$1.stale.$$" 2>/dev/null; then
    if lkstale "$1.stale.$$"; then rm -rf "$1.stale.$$"
    elif [ -e "$1" ]; then rm -rf "$1.stale.$$"
    else mv "$1.stale.$$" "$1" 2>/dev/null || rm -rf "$1.stale.$$"; fi
  fi
  rmdir "$1.take" 2>/dev/null
  return 0
}
lockon() {
  _ln=0
  while :; do
    mkdir "$1" 2>/dev/null && return 0
    lkstale "$1" && lktake "$1"
    _ln=$((_ln + 1)); [ "$_ln" -ge 51 ] && return 1
    sleep 0.1
  done
}
hlive() {
  live=
  if [ -n "$op" ] && palive "$op" "$ost"; then live=runs; return 0; fi
  if [ -n "$ot" ] && command -v tmux >/dev/null 2>&1 && tmux -L "${ot%%:*}" has-session -t "=${ot#*:}" >/dev/null 2>&1; then
    live=runs; return 0
  fi
  case $oa in
    '' | *[!0-9]*) ;;
    *) _now=$(LC_ALL=C date +%s); [ $((_now - 10#$oa)) -lt 120 ] && live=starting ;;
  esac
  return 0
}
hread() {
  os=$(sed -n 's/^session=//p' "$1" 2>/dev/null); on=$(sed -n 's/^name=//p' "$1" 2>/dev/null)
  oapp=$(sed -n 's/^app=//p' "$1" 2>/dev/null); op=$(sed -n 's/^pid=//p' "$1" 2>/dev/null)
  ost=$(sed -n 's/^pstart=//p' "$1" 2>/dev/null); ot=$(sed -n 's/^tmux=//p' "$1" 2>/dev/null)
  oa=$(sed -n 's/^at=//p' "$1" 2>/dev/null); om=$(sed -n 's/^made=//p' "$1" 2>/dev/null)
}
)SH";
}

// The outcome of the set-up only shapes the wording of the warning. What decides whether one is
// printed is the last check, which asks git config for each merge=ondrel-... name in
// .gitattributes; with none missing, even a failed set-up stays silent.
std::string drivers_function() {
  // The make target is tried first and scripts/derivations.py only when that did not succeed, so
  // _why can join two reasons with "; ". Each run is limited to 30 seconds where timeout or
  // gtimeout exists, and its input is /dev/null so it cannot wait for an answer. _miss begins with
  // a space, which is why the message writes "names$_miss" without one.
  return R"SH(to_() {
  if command -v timeout >/dev/null 2>&1; then timeout 30 "$@"
  elif command -v gtimeout >/dev/null 2>&1; then gtimeout 30 "$@"
  else "$@"; fi
}
drivers() {
  _mk=none
  if [ -f "$1/Makefile" ]; then
    if grep -q '^setup-merge-drivers:' "$1/Makefile"; then _mk=target; else _mk=notarget; fi
  fi
  _why=; _fix=; _ran=
  if [ "$_mk" = target ]; then
    _fix="make setup-merge-drivers"
    if ! command -v make >/dev/null 2>&1; then _why="make is not installed"
    elif to_ make -C "$1" -s setup-merge-drivers </dev/null >/dev/null 2>&1; then _why=ok; _ran="make setup-merge-drivers"
    else _why="make setup-merge-drivers failed"; fi
  fi
  if [ "$_why" != ok ] && [ -f "$1/scripts/derivations.py" ]; then
    [ -n "$_fix" ] || _fix="python3 scripts/derivations.py install"
    if ! command -v python3 >/dev/null 2>&1; then _why="${_why:+$_why; }python3 is not installed"
    elif (cd "$1" && to_ python3 scripts/derivations.py install </dev/null >/dev/null 2>&1); then
      _why=ok; _ran="scripts/derivations.py install"
    else _why="${_why:+$_why; }scripts/derivations.py install failed"; fi
  fi
  if [ -z "$_why" ]; then
    if [ "$_mk" = none ]; then _why="there is no Makefile and no scripts/derivations.py"
    else _why="the Makefile has no setup-merge-drivers target and there is no scripts/derivations.py"; fi
  fi
  _miss=
  if [ -f "$1/.gitattributes" ]; then
    for _dn in $(grep -o 'merge=ondrel-[A-Za-z0-9_-]*' "$1/.gitattributes" 2>/dev/null | sed 's/^merge=//' | sort -u); do
      git -C "$1" config --get "merge.$_dn.driver" >/dev/null 2>&1 || _miss="$_miss $_dn"
    done
  fi
  [ -n "$_miss" ] || return 0
  [ "$_why" = ok ] && _why="$_ran ran but did not register them"
  if [ -n "$_fix" ]; then _fix="run $_fix there"; else _fix="register them there with git config merge.<name>.driver"; fi
  echo @@warn
  printf '%s\n' "Merge drivers missing in $1 (.gitattributes names$_miss): $_why. Merges of generated files will conflict; $_fix."
}
)SH";
}

// The loops read here-strings, which plain POSIX sh does not have, so the script needs a shell
// such as bash. At most 20 lock files of each kind are handled, and a node_modules or target that
// already exists, even as a dangling link, is kept.
std::string warm_functions() {
  // wcp copies to a sibling name and renames at the end, so the target never appears half filled.
  // Outside macOS, "link" makes hard links, so an in-place write would show in both trees; cargo
  // uses "copy" instead. An npm donor needs the same package-lock.json hash and an install record
  // newer than its own lock file, and the newest such donor wins. A cargo seed must match both
  // lock and toolchain hashes, where no toolchain file equals an empty stamp value. The seed
  // folder for crates/core is crates_core.
  return R"SH(wcp() {
  _wt="$2.warm.$$"; rm -rf "$_wt"
  if [ "$(uname -s 2>/dev/null)" = Darwin ]; then
    cp -cRp "$1" "$_wt" >/dev/null 2>&1 || { rm -rf "$_wt"; cp -Rp "$1" "$_wt" >/dev/null 2>&1; }
  elif [ "$3" = link ]; then
    cp -al "$1" "$_wt" >/dev/null 2>&1
  else
    cp -a --reflink=auto "$1" "$_wt" >/dev/null 2>&1 || { rm -rf "$_wt"; cp -a "$1" "$_wt" >/dev/null 2>&1; }
  fi
  _wr=$?
  if [ "$_wr" -ne 0 ] || [ -e "$2" ] || [ -L "$2" ]; then rm -rf "$_wt"; return 1; fi
  mv "$_wt" "$2"
}
wblob() { [ -f "$1" ] && git hash-object -- "$1" 2>/dev/null; }
wtool() {
  if [ -f "$1/rust-toolchain.toml" ]; then wblob "$1/rust-toolchain.toml"
  elif [ -f "$1/rust-toolchain" ]; then wblob "$1/rust-toolchain"; fi
}
warm() {
  _w=$1
  [ "$(git -C "$_w" config --get --bool ondrel.warm 2>/dev/null)" = false ] && return 0
  _wts=$(git -C "$_w" worktree list --porcelain 2>/dev/null | sed -n 's/^worktree //p')
  _locks=$(git -C "$_w" ls-files -- package-lock.json '*/package-lock.json' 2>/dev/null | head -n 20)
  while IFS= read -r _l; do
    [ -n "$_l" ] || continue
    _r=$(dirname -- "$_l"); _t="$_w/$_r/node_modules"
    if [ -e "$_t" ] || [ -L "$_t" ]; then printf '@@warm\nnpm %s kept\n' "$_r"; continue; fi
    _h=$(wblob "$_w/$_l"); _best=
    while IFS= read -r _o; do
      [ -n "$_o" ] && [ -n "$_h" ] || continue
      [ "$_o" -ef "$_w" ] && continue
      _c="$_o/$_r/node_modules"
      [ -d "$_c" ] && [ ! -L "$_c" ] && [ -f "$_c/.package-lock.json" ] || continue
      [ "$_c/.package-lock.json" -nt "$_o/$_l" ] || continue
      [ "$(wblob "$_o/$_l")" = "$_h" ] || continue
      if [ -z "$_best" ] || [ "$_c/.package-lock.json" -nt "$_best/.package-lock.json" ]; then _best=$_c; fi
    done <<< "$_wts"
    if [ -n "$_best" ] && wcp "$_best" "$_t" link; then
      rm -rf "$_t/.vite" "$_t/.cache"
      printf '@@warm\nnpm %s linked %s\n' "$_r" "$_best"
    else
      printf '@@warm\nnpm %s clean\n' "$_r"
    fi
  done <<< "$_locks"
  _seed=$(git -C "$_w" config --get ondrel.warmTarget 2>/dev/null)
  [ -n "$_seed" ] && [ -d "$_seed" ] || return 0
  _locks=$(git -C "$_w" ls-files -- Cargo.lock '*/Cargo.lock' 2>/dev/null | head -n 20)
  while IFS= read -r _l; do
    [ -n "$_l" ] || continue
    _r=$(dirname -- "$_l"); _t="$_w/$_r/target"
    if [ -e "$_t" ] || [ -L "$_t" ]; then printf '@@warm\ncargo %s kept\n' "$_r"; continue; fi
    _s="$_seed/$(printf '%s' "$_r" | tr '/.' '__')"
    _st="$_s/ondrel-warm.stamp"
    if [ -d "$_s/target" ] && [ -f "$_st" ] &&
       [ "$(sed -n 's/^lock=//p' "$_st" | head -n 1)" = "$(wblob "$_w/$_l")" ] &&
       [ "$(sed -n 's/^toolchain=//p' "$_st" | head -n 1)" = "$(wtool "$_w/$_r")" ] &&
       wcp "$_s/target" "$_t" copy; then
      printf '@@warm\ncargo %s seeded\n' "$_r"
    else
      printf '@@warm\ncargo %s cold\n' "$_r"
    fi
  done <<< "$_locks"
  return 0
}
)SH";
}

std::string grant_script(const GrantValues& v) {
  using process::shell_quote;
  // The folder goes in unquoted because it is already shell text, and quoting it would stop "$d0"
  // from expanding. The other values are data and need shell_quote, or a quote or a $ in a name
  // would become part of the script.
  std::string s = "d=" + v.folder + "; b=" + shell_quote(v.branch) + "; s=" + shell_quote(v.slug) +
                  "; hs=" + shell_quote(v.session) + "; hn=" + shell_quote(v.name) + "; ha=" + shell_quote(v.app) +
                  "; hp=" + shell_quote(v.pid) + "; ht=" + shell_quote(v.tmux) + "\n";
  s += holder_library();
  // The body calls baseline to choose the commit a new branch starts from, so its definition has
  // to come before the body; an empty answer falls back to HEAD.
  s += lifecycle::baseline_function();
  s += drivers_function();
  s += warm_functions();
  // For a repository at /src/app and slug fix, the worktree is /src/app-wt/fix. A linked worktree
  // already on the branch is reused, and an existing path only when it shares the git folder and
  // has that branch. grant always exits, so lines after a call run only if it was not reached. It
  // writes the holder to a temporary name and renames it, so readers never see half a file, and
  // frees the lock before drivers and warm, which can outlast the five seconds others wait. made=
  // survives only a repeated grant to the same session.
  s += R"SH(grant() {
  _g=$(cd "$1" 2>/dev/null && _x=$(git rev-parse --git-dir 2>/dev/null) && [ -n "$_x" ] && cd "$_x" && pwd -P)
  [ -n "$_g" ] || { echo @@err; printf '%s\n' "no git dir for $1"; exit 0; }
  f="$_g/ondrel-holder"
  lockon "$f.lock" || { echo @@err; printf '%s\n' "$1 is being taken by another start"; exit 0; }
  os=; on=; oapp=; op=; ost=; ot=; oa=; om=
  if [ -s "$f" ]; then
    hread "$f"
    if [ "$os" != "$hs" ]; then
      hlive
      if [ -n "$live" ]; then
        rmdir "$f.lock" 2>/dev/null
        echo @@held; printf '%s\n' "${on:-another session}" "$live" "$1"
        exit 0
      fi
    fi
  fi
  if [ "$2" = new ]; then made=$(git -C "$1" rev-parse HEAD 2>/dev/null)
  elif [ -n "$os" ] && [ "$os" = "$hs" ]; then made=$om
  else made=; fi
  _st=; [ -n "$hp" ] && _st=$(pstart "$hp")
  if ! { printf 'session=%s\nname=%s\napp=%s\npid=%s\npstart=%s\ntmux=%s\nat=%s\nmade=%s\n' \
        "$hs" "$hn" "$ha" "$hp" "$_st" "$ht" "$(date +%s)" "$made" > "$f.$$" && mv -f "$f.$$" "$f"; }; then
    rm -f "$f.$$"; rmdir "$f.lock" 2>/dev/null
    echo @@err; printf '%s\n' "the holder file in $_g could not be written"; exit 0
  fi
  rmdir "$f.lock" 2>/dev/null
  drivers "$1"
  [ "$2" = new ] && warm "$1"
  echo @@wt; printf '%s\n' "$1"
  [ "$2" = new ] && echo @@new
  exit 0
}
top=$(git -C "$d" rev-parse --show-toplevel 2>/dev/null) || { echo @@wt; printf '%s\n' "$d"; exit 0; }
top=$(cd "$top" && pwd -P)
gd=$(cd "$d" && cd "$(git rev-parse --git-dir)" && pwd -P)
cd_=$(cd "$d" && cd "$(git rev-parse --git-common-dir)" && pwd -P)
case $cd_ in
  */.git) ;;
  *) echo @@err; printf '%s\n' "$d is in a repository without a .git folder; the app makes no worktree there"; exit 0 ;;
esac
main=${cd_%/.git}; [ -n "$main" ] || main=/
if [ "$gd" != "$cd_" ] && [ "$(git -C "$d" symbolic-ref -q HEAD 2>/dev/null)" = "refs/heads/$b" ]; then grant "$top" old; fi
w="$main-wt/$s"
if [ -e "$w" ] || [ -L "$w" ]; then
  wc=$(cd "$w" 2>/dev/null && cd "$(git rev-parse --git-common-dir 2>/dev/null)" 2>/dev/null && pwd -P)
  if [ -n "$wc" ] && [ "$wc" = "$cd_" ] && [ "$(git -C "$w" symbolic-ref -q HEAD 2>/dev/null)" = "refs/heads/$b" ]; then
    grant "$(cd "$w" && pwd -P)" old
  fi
  echo @@err; printf '%s\n' "$w is there but is not this repository's worktree on $b"; exit 0
fi
base=$(baseline "$main"); [ -n "$base" ] || base=HEAD
if git -C "$main" show-ref --verify -q "refs/heads/$b"; then
  mode=old; o=$(git -C "$main" worktree add "$w" "$b" 2>&1 </dev/null)
else
  mode=new; o=$(git -C "$main" worktree add --no-track -b "$b" "$w" "$base" 2>&1 </dev/null)
fi
if [ $? -ne 0 ]; then echo @@err; printf '%s\n' "$o" | tail -n 2; exit 0; fi
grant "$(cd "$w" && pwd -P)" "$mode"
)SH";
  return s;
}

std::string read_holder_script(const std::string& folder, std::string_view shown) {
  std::string s = "d=" + folder + "; dp=" + process::shell_quote(shown) + "\n";
  s += holder_library();
  s += kHolderFolder;
  // Reading takes no lock and only reports one as none, busy or stale, so the answer can be out of
  // date once it arrives. An empty holder file counts as no holder, and an empty live is printed
  // as state=stale.
  s += R"SH(if [ -d "$f.lock" ]; then if lkstale "$f.lock"; then lks=stale; else lks=busy; fi; else lks=none; fi
if [ ! -s "$f" ]; then echo @@none; echo "lock=$lks"; exit 0; fi
hread "$f"; hlive
echo @@holder
printf 'session=%s\nname=%s\napp=%s\npid=%s\ntmux=%s\nat=%s\nstate=%s\nlock=%s\n' \
  "$os" "$on" "$oapp" "$op" "$ot" "$oa" "${live:-stale}" "$lks"
)SH";
  return s;
}

std::string clear_holder_script(const std::string& folder, std::string_view shown, std::string_view session,
                                std::string_view at) {
  std::string s = "d=" + folder + "; dp=" + process::shell_quote(shown) +
                  "; xs=" + process::shell_quote(text::first_chars(session, 120)) +
                  "; xa=" + process::shell_quote(text::first_chars(at, 120)) + "\n";
  s += holder_library();
  s += kHolderFolder;
  // The holder is read again under the lock because it may have changed since the caller saw it;
  // comparing at= as well as the session tells two grants to the same session apart. Each exit
  // after lockon removes the lock directory, or the next start would wait for it to go stale. The
  // tmux session is killed before the holder file that names it is removed.
  s +=
      R"SH(lockon "$f.lock" || { echo @@err; printf '%s\n' "$dp is being taken by a start right now; try again"; exit 0; }
if [ ! -s "$f" ]; then rmdir "$f.lock" 2>/dev/null; echo @@none; exit 0; fi
hread "$f"
if [ "$os" != "$xs" ] || [ "$oa" != "$xa" ]; then rmdir "$f.lock" 2>/dev/null; echo @@changed; exit 0; fi
if [ -n "$ot" ] && command -v tmux >/dev/null 2>&1; then
  tmux -L "${ot%%:*}" kill-session -t "=${ot#*:}" >/dev/null 2>&1 3>&-
fi
rm -f "$f"; rmdir "$f.lock" 2>/dev/null
echo @@cleared
)SH";
  return s;
}

}  // namespace ondrel::rights

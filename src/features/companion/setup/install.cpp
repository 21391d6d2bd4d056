/*
 * Builds the bash scripts that download, check, place and restart the tool, runs them on this
 * computer and turns their output into one result. The scripts report through lines starting with
 * "@@", which arrive here as a map of marks, and the wording of the result depends on which marks
 * are present. install_ondrel_locally holds the install lock throughout, runs the install script,
 * then drops the remembered program location and login environment. A first installation goes on
 * to the onboarding script, while an update ends after its restart.
 */
#include "features/companion/setup/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/companion/client/program.hpp"

// The published release: the host and owner of its downloads and the
// checksum of each target's archive are settings of the build.
#ifndef ONDREL_RELEASE_HOST
#define ONDREL_RELEASE_HOST "github.com"
#endif
#ifndef ONDREL_RELEASE_OWNER
#define ONDREL_RELEASE_OWNER "ondrel"
#endif
#ifndef ONDREL_RELEASE_SHA256_X86_64_LINUX_GNU
#define ONDREL_RELEASE_SHA256_X86_64_LINUX_GNU ""
#endif
#ifndef ONDREL_RELEASE_SHA256_X86_64_LINUX_MUSL
#define ONDREL_RELEASE_SHA256_X86_64_LINUX_MUSL ""
#endif
#ifndef ONDREL_RELEASE_SHA256_AARCH64_LINUX_GNU
#define ONDREL_RELEASE_SHA256_AARCH64_LINUX_GNU ""
#endif
#ifndef ONDREL_RELEASE_SHA256_AARCH64_LINUX_MUSL
#define ONDREL_RELEASE_SHA256_AARCH64_LINUX_MUSL ""
#endif
#ifndef ONDREL_RELEASE_SHA256_AARCH64_DARWIN
#define ONDREL_RELEASE_SHA256_AARCH64_DARWIN ""
#endif
#ifndef ONDREL_RELEASE_SHA256_X86_64_DARWIN
#define ONDREL_RELEASE_SHA256_X86_64_DARWIN ""
#endif

namespace ondrel {

namespace {

namespace fs = std::filesystem;

// Seconds named in the script's messages about a restart without an answer; they match the time
// write_up_check gives its probe, so the two belong together.
constexpr int kUpLimit = 30;
constexpr int kUpWait = 45;

// Shared by both scripts: child output that starts with "@@" is printed
// with a leading backslash so that no program can forge a marker.
constexpr const char* kEscapeFunction = R"SH(qv_esc() {
  while IFS= read -r qv_l || [ -n "$qv_l" ]; do
    case "$qv_l" in
      @@*) printf '\\%s\n' "$qv_l" ;;
      *) printf '%s\n' "$qv_l" ;;
    esac
  done
}
)SH";

// Needs qv_ver and qv_base set before it and leaves $os, $tmp and $src for the tail. On Linux the
// gnu build is taken from glibc 2.35 on: 2.39 gives gnu, 2.31 gives musl, and so does an ldd line
// that does not end in a version. curl runs in the background so that the size of the growing file
// can be printed every 0.4 seconds; a total of 0 means the length is not known. The EXIT trap
// removes $tmp and a staged program, also after TERM, INT or HUP.
constexpr const char* kDownloadBody =
    R"SH(command -v curl >/dev/null 2>&1 || { echo "@@fail curl is missing on this host."; exit 3; }
case "$(uname -s)" in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  *) echo "@@fail Ondrel has no build for $(uname -s)."; exit 3 ;;
esac
case "$(uname -m)" in
  x86_64|amd64) arch=x86_64 ;;
  arm64|aarch64) arch=aarch64 ;;
  *) echo "@@fail Ondrel has no build for $(uname -m)."; exit 3 ;;
esac
if [ "$os" = linux ]; then
  libc=musl
  lv=$(ldd --version 2>&1 | head -n 1 | grep -oE '[0-9]+\.[0-9]+$')
  if [ -n "$lv" ]; then
    lmaj=${lv%%.*}; lmin=${lv#*.}
    if [ "$lmaj" -gt 2 ] || { [ "$lmaj" -eq 2 ] && [ "$lmin" -ge 35 ]; }; then libc=gnu; fi
  fi
  target="$arch-unknown-linux-$libc"
else
  target="$arch-apple-darwin"
fi
sum=
case "$target" in
__CASES__esac
[ -n "$sum" ] || { echo "@@fail No checksum is known for $target."; exit 3; }
staged=
if [ -n "${ONDREL_SETUP_DIR:-}" ] && [ -d "$ONDREL_SETUP_DIR" ]; then
  tmp=$ONDREL_SETUP_DIR
else
  tmp=$(mktemp -d 2>/dev/null) || { echo "@@fail No temporary folder could be made; nothing was installed."; exit 3; }
fi
qv_cleanup() { [ -n "$staged" ] && rm -f "$staged"; rm -rf "$tmp"; }
trap qv_cleanup EXIT
trap 'exit 143' TERM INT HUP
url="$qv_base/v$qv_ver/ondrel-$target.tar.gz"
echo "@@step Downloading Ondrel $qv_ver for $target"
total=$(curl -fsSIL "$url" | tr -d '\r' | awk 'tolower($1)=="content-length:" {n=$2} END {print n+0}')
[ -n "$total" ] || total=0
arc="$tmp/ondrel.tar.gz"
: > "$arc"
curl -fsSL -o "$arc" "$url" &
cpid=$!
while kill -0 "$cpid" 2>/dev/null; do
  echo "@@progress $(( $(wc -c < "$arc" 2>/dev/null || echo 0) )) $total"
  sleep 0.4
done
wait "$cpid" || { echo "@@fail The download failed: $url is not reachable from this host."; exit 4; }
echo "@@progress $(( $(wc -c < "$arc") )) $total"
if command -v sha256sum >/dev/null 2>&1; then
  got=$(sha256sum "$arc" | awk '{print $1}')
elif command -v shasum >/dev/null 2>&1; then
  got=$(shasum -a 256 "$arc" | awk '{print $1}')
elif command -v python3 >/dev/null 2>&1; then
  got=$(python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],"rb").read()).hexdigest())' "$arc")
else
  echo "@@fail No SHA-256 tool on this host (sha256sum, shasum or python3); nothing was installed."; exit 5
fi
[ "$got" = "$sum" ] || { echo "@@fail The checksum does not match (expected $sum, got $got). Nothing was installed."; exit 5; }
echo "@@step Checksum verified · ${sum:0:12}…"
mkdir -p "$tmp/x" && tar -xzf "$arc" -C "$tmp/x" || { echo "@@fail The archive could not be unpacked."; exit 6; }
src="$tmp/x/ondrel"
)SH";

// The checks for an earlier ondrel on PATH, a newer installed version and a new program that does
// not start all come before mv, so a refusal leaves the old program in place. Staging in the
// target folder makes mv a plain rename. The app has 200 * 0.05 = 10 seconds to create $firm; from
// then on TERM, INT and HUP are ignored, so they cannot split swap, restart and rollback. On an
// update .ondrel.prev is the way back until the new program answers. The programs started here
// read /dev/null, because bash takes this script from standard input.
constexpr const char* kLocalBody = R"SH(qv_newer() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, "."); split(b, y, ".");
    for (i = 1; i <= 3; i++) { if (x[i] + 0 > y[i] + 0) exit 0; if (x[i] + 0 < y[i] + 0) exit 1 } exit 1 }'
}
qv_upcheck() {
  up="$tmp/up.ok"
  rm -f "$up"
  echo "@@upcheck $up" >&3
  n=0
  while [ ! -s "$up" ] && [ "$n" -lt $((up_wait * 20)) ]; do sleep 0.05; n=$((n + 1)); done
  if [ -s "$up" ]; then head -n 1 "$up"; else echo none; fi
}
qv_version() { "$dir/ondrel" --version 2>/dev/null </dev/null | head -n 1; }
exec 3>&1
cur=
dir="$HOME/.local/bin"
c=$(command -v ondrel 2>/dev/null)
case "$c" in
  /*) if [ -f "$c" ] && [ ! -L "$c" ] && [ -w "$c" ] && [ -w "$(dirname "$c")" ]; then cur=$c; dir=$(dirname "$c"); fi ;;
esac
first=
set -f
qv_ifs=$IFS; IFS=:
for d in $PATH; do
  [ "$d" = "$dir" ] && break
  [ -n "$d" ] || continue
  if [ -x "$d/ondrel" ] && [ ! -d "$d/ondrel" ]; then first="$d/ondrel"; break; fi
done
IFS=$qv_ifs
set +f
if [ -n "$first" ]; then
  echo "@@shadow $first"
  link=$(readlink -f "$first" 2>/dev/null)
  case "$first $link" in *Cellar*|*homebrew*|*linuxbrew*) echo "@@shadow_by brew" ;; esac
  echo "@@fail $first comes first on your PATH; nothing was changed."
  exit 9
fi
fix=0
case ":$PATH:" in *":$dir:"*) ;; *) fix=1 ;; esac
if [ "$fix" = 1 ] && [ "${ONDREL_NO_PATH_FIX:-}" = 1 ]; then
  echo "@@fail $dir is not on your PATH and ONDREL_NO_PATH_FIX=1 is set; nothing was changed. Add $dir to your PATH, then try again."
  exit 8
fi
mkdir -p "$dir" 2>/dev/null || { echo "@@fail $dir could not be made; nothing was installed."; exit 7; }
staged="$dir/.ondrel.new.$$"
install -m 755 "$src" "$staged" 2>/dev/null || { echo "@@fail $dir is not writable; nothing was installed."; exit 7; }
"$staged" --version >/dev/null 2>&1 </dev/null || { echo "@@fail The new Ondrel does not start on this computer; the one you have stays."; exit 6; }
for have in "$cur" "$dir/ondrel"; do
  [ -n "$have" ] || continue
  case "${checked:-}" in *"|$have|"*) continue ;; esac
  checked="${checked:-}|$have|"
  [ -f "$have" ] && [ -x "$have" ] || continue
  hv=$("$have" --version 2>/dev/null </dev/null | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1)
  if [ -n "$hv" ] && qv_newer "$hv" "$qv_pin"; then
    echo "@@newer $hv"
    echo "@@fail Ondrel $hv in $have is newer than $qv_pin, the version this app brings; nothing was changed."
    exit 10
  fi
done
firm="$tmp/firm.ok"
if [ -e "$firm" ]; then
  rm -f "$firm" 2>/dev/null
  [ -e "$firm" ] && { echo "@@fail The app could not be asked to confirm the swap; the one you have stays."; exit 6; }
fi
echo "@@firm $firm"
n=0
while [ ! -e "$firm" ] && [ "$n" -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
[ -e "$firm" ] || { echo "@@fail The app did not confirm the swap; the one you have stays."; exit 6; }
trap '' TERM INT HUP
prev=
if [ -n "$cur" ] && [ -f "$dir/ondrel" ] && [ ! -L "$dir/ondrel" ]; then
  cp -p "$dir/ondrel" "$dir/.ondrel.prev" 2>/dev/null && prev="$dir/.ondrel.prev"
fi
if ! mv -f "$staged" "$dir/ondrel" 2>/dev/null; then
  [ -n "$prev" ] && rm -f "$prev"
  echo "@@fail Ondrel could not be replaced; the one you have stays."
  exit 7
fi
staged=
echo "@@path $dir/ondrel"
echo "@@step Installed in $dir"
if [ "$fix" = 1 ]; then
  sh_name=$(basename "${SHELL:-bash}")
  case "$sh_name" in
    fish)
      rc="$HOME/.config/fish/config.fish"
      line="fish_add_path '$(printf '%s' "$dir" | sed "s/[\\\\']/\\\\&/g")'" ;;
    zsh)
      rc="${ZDOTDIR:-$HOME}/.zshrc"
      line="export PATH=\"$(printf '%s' "$dir" | sed 's/[\\"$`]/\\&/g'):\$PATH\"" ;;
    *)
      rc="$HOME/.bashrc"
      line="export PATH=\"$(printf '%s' "$dir" | sed 's/[\\"$`]/\\&/g'):\$PATH\"" ;;
  esac
  mkdir -p "$(dirname "$rc")" 2>/dev/null
  added=0
  if ! { [ -f "$rc" ] && grep -qxF -- "$line" "$rc"; }; then
    { printf '\n%s\n' "$line" >> "$rc"; } 2>/dev/null || {
      echo "@@fail Ondrel is in $dir, but $rc could not be written. Add $dir to your PATH, then try again."; exit 8; }
    added=1
  fi
  if [ "$os" = darwin ] && [ "$sh_name" = bash ]; then
    bp="$HOME/.bash_profile"
    if [ ! -e "$bp" ] && [ -f "$HOME/.profile" ]; then printf '%s\n' '[ -f ~/.profile ] && . ~/.profile' >> "$bp"; fi
    grep -q '\.bashrc' "$bp" 2>/dev/null || printf '%s\n' '[ -f ~/.bashrc ] && . ~/.bashrc' >> "$bp"
  fi
  start_path=$PATH
  PATH="$dir:$PATH"; export PATH
  echo "@@pathfix $rc"
  if [ "$added" = 1 ]; then
    echo "@@step Added $dir to your PATH in $rc"
  else
    flag=-ic; [ "$os" = darwin ] && flag=-lic
    PATH="$start_path" "${SHELL:-bash}" $flag 'printf "%s" "$PATH"' > "$tmp/newpath" 2>/dev/null </dev/null &
    sp=$!
    n=0
    while kill -0 "$sp" 2>/dev/null && [ "$n" -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
    kill -KILL "$sp" 2>/dev/null
    wait "$sp" 2>/dev/null
    case ":$(cat "$tmp/newpath" 2>/dev/null):" in
      *":$dir:"*) echo "@@step $rc already puts $dir on your PATH; new terminals have it" ;;
      *) echo "@@step $rc has the PATH line for $dir, but a new terminal does not read it; add $dir to your PATH in the file your shell starts with" ;;
    esac
  fi
fi
if [ -n "$cur" ]; then
  echo "@@step Restarting Ondrel once"
  "$dir/ondrel" restart </dev/null 2>&1 | qv_esc
  rs=${PIPESTATUS[0]}
  answered=0
  if [ "$rs" = 0 ]; then
    echo "@@step Checking that Ondrel answers again"
    ans=$(qv_upcheck)
    case "$ans" in
      up) answered=1 ;;
      none) echo "@@warn The app could not check that Ondrel answers again."; answered=1 ;;
      *) echo "@@down ${ans#down }" ;;
    esac
  fi
  if [ "$rs" = 0 ] && [ "$answered" = 1 ]; then
    rm -f "$dir/.ondrel.prev"
  elif [ -n "$prev" ] && mv -f "$prev" "$dir/ondrel" 2>/dev/null; then
    echo "@@step The new Ondrel did not come back; putting the one you had back"
    "$dir/ondrel" restart </dev/null 2>&1 | qv_esc
    if [ "${PIPESTATUS[0]}" = 0 ]; then
      ans=$(qv_upcheck)
      case "$ans" in
        up|none) ;;
        *) echo "@@down_again ${ans#down }"
           echo "@@warn The one you had does not answer either; start it in Settings › Ondrel." ;;
      esac
    else
      echo "@@warn The one you had did not restart either; it starts with the next session."
    fi
    echo "@@rolledback yes"
    echo "@@version $(qv_version)"
    if [ "$rs" = 0 ]; then
      echo "@@fail The new Ondrel did not answer within $up_limit s of its restart, so the one you had is back."
    else
      echo "@@fail The new Ondrel did not restart, so the one you had is back."
    fi
    exit 5
  elif [ "$rs" = 0 ]; then
    echo "@@version $(qv_version)"
    echo "@@fail Ondrel is updated, but it did not answer within $up_limit s of its restart. Start it in Settings › Ondrel."
    exit 4
  else
    echo "@@warn Ondrel did not restart; it starts with the next session."
  fi
  echo "@@restarted yes"
fi
echo "@@version $(qv_version)"
)SH";

// The output of ondrel goes through a pipe, so PIPESTATUS[0] and not $? holds its own exit status.
// A failed onboarding is only a warning, and the doctor still runs. Its output goes to a file
// first because it is needed twice: printed through qv_esc, then searched for the last "Summary:"
// line, which becomes the doctor mark.
constexpr const char* kOnboardBody =
    R"SH(command -v ondrel >/dev/null 2>&1 || { echo "@@fail Ondrel is not installed yet."; exit 3; }
echo "@@step ondrel onboard (no shell aliases: the app starts Claude itself)"
ondrel onboard --no-agent-aliases </dev/null 2>&1 | qv_esc
[ "${PIPESTATUS[0]}" = 0 ] || echo "@@warn Onboarding reported a problem."
echo "@@step ondrel doctor"
dr=$(mktemp 2>/dev/null || echo "${TMPDIR:-/tmp}/ondrel-doctor.$$")
ondrel doctor </dev/null > "$dr" 2>&1
qv_esc < "$dr"
echo "@@doctor $(grep 'Summary:' "$dr" | tail -n 1 | sed 's/.*Summary:[[:space:]]*//')"
rm -f "$dr"
)SH";

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Lower case only, as the hash tools print it, because the script compares both sums as plain
// text. It also keeps everything but hexadecimal digits out of the case lines, where the sum
// stands without quotes.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A value for a single-quoted shell assignment.
std::string sh_value(std::string_view v) { return process::shell_quote(v); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// A missing mark and a mark with an empty value look the same here; callers use contains() where
// the difference counts.
std::string mark(const std::map<std::string, std::string>& marks, const char* key) {
  auto it = marks.find(key);
  return it == marks.end() ? std::string() : it->second;
}

std::string strip_suffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.erase(s.size() - suffix.size());
  return s;
}

std::string join_lines(const std::vector<std::string>& lines, size_t last) {
  std::string out;
  size_t from = lines.size() > last ? lines.size() - last : 0;
  for (size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}

// The exclusive lock on ondrel-install.lock; -1 when it could not be taken
// for another reason than another holder (the job then runs without it).
struct InstallLock {
  // Set only after flock() has succeeded, so the destructor never closes a descriptor that was
  // already closed on a failed attempt.
  int fd = -1;
  ~InstallLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

}  // namespace

// Version and download base both go into the script, which appends "/v", the version, "/ondrel-",
// the target and ".tar.gz" to the base. The names of the published archives must keep that form.
PinnedRelease pinned_release() {
  PinnedRelease r;
  r.version = "3.12.17";
  r.download_base = std::string("https://") + ONDREL_RELEASE_HOST + "/" + ONDREL_RELEASE_OWNER +
                    "/ondrel/releases/download";
  // Paired with kReleaseTargets by position alone. The order must be the same and no entry may be
  // missing, or a target would get another one's checksum or the loop below would read past the
  // end.
  const char* sums[] = {ONDREL_RELEASE_SHA256_X86_64_LINUX_GNU,  ONDREL_RELEASE_SHA256_X86_64_LINUX_MUSL,
                        ONDREL_RELEASE_SHA256_AARCH64_LINUX_GNU, ONDREL_RELEASE_SHA256_AARCH64_LINUX_MUSL,
                        ONDREL_RELEASE_SHA256_AARCH64_DARWIN,    ONDREL_RELEASE_SHA256_X86_64_DARWIN};
  for (size_t i = 0; i < kReleaseTargets.size(); ++i) r.checksums.emplace_back(kReleaseTargets[i], sums[i]);
  return r;
}

Json SetupJobResult::to_json() const { return write_record(*this); }

// Makes the arms of the script's case over $target. An entry whose checksum is not 64 lower-case
// hexadecimal digits gets no arm, so $sum stays empty on that target and the script stops before
// it downloads anything.
std::string checksum_case_lines(const std::vector<std::pair<std::string, std::string>>& table) {
  std::string out;
  for (const auto& [target, sum] : table)
    if (is_sha256_hex(sum)) out += "  " + target + ") sum=" + sum + ";;\n";
  return out;
}

// The order of the pieces counts: qv_esc and the two settings, then the download, then `tail`. The
// tail runs in the same shell, so it can use $os, $tmp and $src, and what it stages is removed by
// the same EXIT trap.
std::string download_script(const PinnedRelease& release, const std::string& tail) {
  std::string head = std::string(kEscapeFunction) + "qv_ver=" + sh_value(release.version) + "\n" +
                     "qv_base=" + sh_value(release.download_base) + "\n";
  return head + replace_all(kDownloadBody, "__CASES__", checksum_case_lines(release.checksums)) + tail;
}

// The script compares versions part by part as numbers: an installed 3.13.0 is newer than a pinned
// 3.12.17 and stops the job, 3.12.9 is older and is replaced, and an equal version is installed
// again. Its qv_upcheck prints the upcheck marker through descriptor 3, since its standard output
// is captured as the answer.
std::string local_install_script(const PinnedRelease& release) {
  // kLocalBody reads these three variables without setting them, so they have to stand ahead of
  // it.
  std::string tail = "up_limit=" + std::to_string(kUpLimit) + "\nup_wait=" + std::to_string(kUpWait) +
                     "\nqv_pin=" + sh_value(release.version) + "\n";
  return download_script(release, tail + kLocalBody);
}

// The firm mark has a fixed value here, where the install script names a file to create: this
// script swaps no program and waits for no confirmation.
std::string onboarding_script() { return std::string("echo \"@@firm yes\"\n") + host_onboarding_script(); }

std::string host_onboarding_script() { return std::string(kEscapeFunction) + kOnboardBody; }

// Runs a script in bash with the login shell's variables laid over the process's own, so programs
// are found much as in the person's terminal. A Failure of the run is passed on; otherwise the
// lines and marks come back with `success` taken from the run, so the caller has to look at that
// as well.
std::expected<SetupRunOutput, Failure> run_local_script(AppHandle& app, const std::string& job,
                                                        const std::string& script,
                                                        const std::optional<std::string>& path_first,
                                                        std::chrono::seconds limit) {
  auto cmd = process::Command::argv("/bin/bash", {"-s"});
  // Only the starting value: the login shell's PATH replaces it below when there is one.
  std::optional<std::string> path = text::env_text("PATH");
  if (auto env = login_shell_env()) {
    for (const auto& [k, v] : *env) cmd.env(k, v);
    if (auto it = env->find("PATH"); it != env->end()) path = it->second;
  }
  // With path_first /a and a PATH of /b:/c the script gets /a:/b:/c. A folder with a colon in its
  // name would be read as two entries, so it is left out.
  if (path_first && path_first->find(':') == std::string::npos) cmd.env("PATH", *path_first + ":" + path.value_or(""));
  // Standard error is joined to standard output before anything else runs, so the messages of
  // failing tools are among the collected lines. The pid mark gives the process number of the
  // shell itself.
  auto run = TRY(setup_run_with_progress(emit_setup_progress(app), std::nullopt, job, std::move(cmd),
                                         "exec 2>&1\necho \"@@pid $$\"\n" + script, limit));
  return SetupRunOutput{std::move(run.lines), std::move(run.marks), run.ok};
}

// Success needs a run that ended well and no fail mark. Otherwise the sentence is the fail mark,
// then the last line that is not blank, then a fixed text, whichever comes first.
SetupJobResult read_install_job_result(const SetupRunOutput& run, const std::string& success_text) {
  SetupJobResult r;
  r.detail = join_lines(run.lines, 40);
  r.ok = run.success && !run.marks.contains("fail");
  if (r.ok) {
    r.say = success_text;
  } else if (run.marks.contains("fail")) {
    r.say = run.marks.at("fail");
  } else {
    r.say = "It did not finish.";
    for (auto it = run.lines.rbegin(); it != run.lines.rend(); ++it)
      if (!text::trim(*it).empty()) {
        r.say = *it;
        break;
      }
  }
  // Taken over after a failure too: after a rollback it is the version of the program that was put
  // back.
  if (auto it = run.marks.find("version"); it != run.marks.end()) r.version = it->second;
  r.marks = run.marks;
  return r;
}

// The script prints the restarted mark only when it found a program to replace, so without it this
// was a first installation.
std::string install_success_text(const std::map<std::string, std::string>& marks) {
  return marks.contains("restarted") ? "Ondrel is updated. It restarted once." : "Ondrel is installed.";
}

// "The checksum does not match (expected A, got B). Nothing was installed." loses the bracket,
// then the tail, then its full stop, and becomes "Nothing was changed. The checksum does not
// match."
std::string nothing_changed_sentence(std::string say) {
  say = trimmed(say);
  if (auto open = say.find(" (expected "); open != std::string::npos)
    if (auto close = say.find(')'); close != std::string::npos && close > open) say.erase(open, close - open + 1);
  // These tails repeat the new opening. They include their own full stop, so they have to go
  // before the loop below removes full stops.
  for (std::string_view tail :
       {" Nothing was installed.", "; nothing was installed.", "; nothing was changed.", "; the one you have stays."})
    say = strip_suffix(say, tail);
  while (!say.empty() && say.back() == '.') say.pop_back();
  say = trimmed(say);
  return "Nothing was changed. " + (say.empty() ? std::string("It did not finish.") : say + ".");
}

// A Failure means that another process holds the lock or that the install script gave no run at
// all. A refusal, a rollback or a failed onboarding comes back as a result with ok false.
std::expected<SetupJobResult, Failure> install_ondrel_locally(AppHandle& app, const std::string& job,
                                                              const PinnedRelease& release) {
  // Declared outside the block so that the lock is held until the function returns, onboarding
  // included.
  InstallLock lock;
  {
    fs::path data = app_data_dir();
    std::error_code ec;
    // The error code keeps a failure from throwing, as the job may go on without the lock.
    fs::create_directories(data, ec);
    int fd = -1;
    // release() takes the descriptor from its owner, so from here on it must either go to `lock`
    // or be closed.
    if (auto opened = open_lock_file(data / "ondrel-install.lock")) fd = opened->release();
    if (fd >= 0) {
      // LOCK_NB makes a held lock answer at once, so a second job is refused and does not wait up
      // to ten minutes for the first.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock.fd = fd;
      } else {
        // Saved because close() may change errno, and the next test depends on it.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
          return std::unexpected(
              "Ondrel is being installed or updated by another Ondrel Code right now; nothing was changed. Try "
              "again once it is done.");
      }
    }
  }

  // No folder is put first here: the script walks PATH to see which ondrel the person's shell
  // would find, and an added entry would change that answer.
  auto run = run_local_script(app, job, local_install_script(release), std::nullopt, std::chrono::seconds(600));
  // Both are dropped before the run is checked, because a script that broke off may already have
  // swapped the program or changed a shell start file.
  forget_ondrel_location();
  invalidate_login_env();
  if (!run) return std::unexpected(run.error());

  const std::string success = install_success_text(run->marks);
  std::optional<std::string> note;
  // The script's own words, kept because r.say may be reworded below. They go into the detail,
  // where both checksums can still be read.
  if (auto it = run->marks.find("fail"); it != run->marks.end()) note = it->second;
  SetupJobResult r = read_install_job_result(*run, success);

  if (!r.ok) {
    const auto& m = run->marks;
    // This sentence replaces the script's text, because the person has to act on the other ondrel;
    // shadow_by is set when its path looks like Homebrew's.
    if (m.contains("shadow")) {
      r.say = "Nothing was changed. " + trimmed(mark(m, "shadow")) +
              " comes first on your PATH, so agents would keep using it. Update it with the tool that installed it" +
              (m.contains("shadow_by") ? " (Homebrew: brew upgrade ondrel)" : "") + ", or remove it, then try again.";
    } else if (!m.contains("path")) {
      // The path mark is printed right after the swap, so without it the old program was not
      // replaced. With it the fail text stays as it is, since it then tells of a rollback, a
      // missing answer or a PATH line that could not be written.
      r.say = nothing_changed_sentence(r.say);
    }
    // The reason from the first check only explains the failure, so it joins the detail.
    // down_again also changes the sentence, because then the program that was put back does not
    // answer either.
    if (m.contains("down") && note) *note += "\nAfter the restart: " + trimmed(mark(m, "down")) + ".";
    if (m.contains("down_again")) r.say += " The one you had does not answer either: start it in Settings › Ondrel.";
    if (note) r.detail = r.detail.empty() ? *note : *note + "\n" + r.detail;
    return r;
  }
  if (run->marks.contains("restarted")) return r;  // an update does not onboard again

  std::string placed = trimmed(mark(run->marks, "path"));
  std::optional<std::string> path_first;
  if (!placed.empty()) {
    auto parent = fs::path(placed).parent_path().string();
    // A bare file name has an empty parent and a root is its own parent; neither names a folder
    // worth putting on PATH.
    if (!parent.empty() && parent != placed) path_first = parent;
  }
  const std::string place = placed.empty() ? "~/.local/bin/ondrel" : placed;
  // The new program's folder goes first on PATH, as the login shell may not list it yet and the
  // script starts by looking for ondrel there. The job name is the same, and the run has 300
  // seconds of its own.
  auto onboard = run_local_script(app, job, onboarding_script(), path_first, std::chrono::seconds(300));
  // The program is already in place, so this is a result with ok false and not a Failure; the
  // version and marks of the installation stay in `r`.
  if (!onboard) {
    r.ok = false;
    r.say = "Ondrel is in " + place + ", but its setup for the agents did not finish: " + onboard.error().sentence;
    return r;
  }
  const auto& om = onboard->marks;
  if (onboard->success && !om.contains("fail")) {
    // A warning leaves ok true, since the installation itself succeeded; the sentence is extended
    // and the detail becomes the full onboarding output.
    if (om.contains("warn")) {
      r.say += " Its setup for the agents reported a problem: run ondrel doctor.";
      r.detail = join_lines(onboard->lines, onboard->lines.size());
    }
    return r;
  }
  std::string reason = mark(om, "fail");
  // Same fallback as in read_install_job_result: the last line that is not blank stands in for a
  // missing fail text.
  if (reason.empty())
    for (auto it = onboard->lines.rbegin(); it != onboard->lines.rend(); ++it)
      if (!text::trim(*it).empty()) {
        reason = trimmed(*it);
        break;
      }
  if (reason.empty()) reason = "it stopped";
  r.ok = false;
  r.say = "Ondrel is in " + place + ", but its setup for the agents failed: " + reason;
  // Replaces the installation's lines, which do not explain this failure, and keeps all onboarding
  // lines, not just the last 40.
  r.detail = join_lines(onboard->lines, onboard->lines.size());
  return r;
}

}  // namespace ondrel

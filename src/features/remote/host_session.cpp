/*
 * Runs agent sessions in tmux on a remote host: it builds shell scripts, sends them over ssh and
 * reads what they print. A start yields a HostRun with the session's id, creation time, pane
 * process, program and socket, and puts it in the shared run table. Attaching is given such a
 * record, while the sameness check, the proof check and the live list look it up by session id, to
 * tell that very session from a later one of the same name. Typing and ending go by the name on
 * the private server, and ending also removes the record.
 */
#include "features/remote/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;
using process::shell_quote;

// Both the start and attach scripts print this text and host_start_failure_reason searches for it,
// so they must go on sharing the constant.
constexpr std::string_view kFailLine = "[Ondrel] Could not start the session on this host:";
constexpr std::string_view kNoLongerOurs =
    "its tmux session there is no longer the one Ondrel started. Start the session again.";
// Must match the last terminal override in kPrivateTmuxConf without its leading comma, because the
// attach command searches the server's options for exactly this text.
constexpr std::string_view kScrollOverride = "xterm-256color:smcup@:rmcup@:indn@";

// The name goes unquoted into an "export" line, so a variable with any other character in its name
// is left out of the session.
bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Walks the text by code point (invalid sequences read as U+FFFD) and keeps
// each one `keep` accepts, as `keep` rewrites it.
template <class F>
std::string map_code_points(std::string_view in, F keep) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    auto step = text::decode_utf8(in, i);
    std::string piece = step.ok ? std::string(in.substr(i, step.len)) : std::string("\xEF\xBF\xBD");
    i += step.len;
    char32_t cp = step.cp;
    if (keep(cp, piece)) out += piece;
  }
  return out;
}

std::string printable_only(std::string_view text) {
  return map_code_points(text, [](char32_t c, std::string&) { return !text::is_control(c); });
}

// "=" makes tmux match the whole name instead of a prefix, so "cloud-a" does not reach "cloud-ab".
// The closing colon marks the name as a session, which the commands that want a pane need.
std::string tmux_target(std::string_view id) { return "=" + tmux_safe_name(id) + ":"; }

}  // namespace

// tmux reads this when its server starts, so a server already running keeps the settings it began
// with; the attach command adds the scroll override for that case. Without a prefix key or its
// bindings, typed keys go to the agent and not to tmux. Switching off smcup and rmcup keeps the
// outer terminal on its normal screen, where output can scroll back.
const std::string_view kPrivateTmuxConf =
    "set -g status off\n"
    "set -g prefix None\n"
    "unbind-key -a\n"
    "set -g escape-time 0\n"
    "set -g mouse off\n"
    "set -g history-limit 2000\n"
    "set -g window-size latest\n"
    "set -g default-terminal tmux-256color\n"
    "set -ga terminal-overrides ',xterm-256color:RGB'\n"
    "set -ga terminal-overrides ',xterm-256color:smcup@:rmcup@:indn@'\n"
    "set -g set-clipboard on\n"
    "set -g allow-passthrough on\n"
    "set -g focus-events on\n"
    "set -g remain-on-exit off\n"
    "set -g destroy-unattached off\n"
    "set -g exit-empty on\n"
    "set -g detach-on-destroy on\n";

// Three bytes become four characters of six bits each, with "=" where the input ran out. "Hi" is
// 0x48 0x69, so v is 0x486900 and its groups are 18, 6 and 36: "SGk=". The casts to uint8_t keep
// bytes above 127 from being sign-extended into the neighbouring bits.
std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string host_session_dir(std::string_view home) { return std::string(home) + "/.local/share/reror-oradod"; }

// The result is put unquoted into scripts and tmux targets, where ":" and "." are separators, so
// only letters, digits and "-" are kept. Ids must differ in those characters: "a_b" and "ab" both
// give "cloud-ab".
std::string tmux_safe_name(std::string_view id) {
  std::string out = "cloud-";
  for (char c : id)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  return out;
}

// Only the first readable profile is sourced, as a bash login does. A shell other than bash has no
// BASH_VERSION, so the list shrinks to ".profile".
const std::string_view kLoginProfileLine =
    "for __p in ${BASH_VERSION:+\"$HOME/.bash_profile\" \"$HOME/.bash_login\"} \"$HOME/.profile\"; do "
    "if [ -r \"$__p\" ]; then . \"$__p\" </dev/null >/dev/null 2>&1; break; fi; done; unset __p";

// Dropping 6 characters removes "cloud-" again: id "a1" becomes "cloud-a1" and then
// "launch-a1.sh".
std::string launch_script_name(std::string_view id) { return "launch-" + tmux_safe_name(id).substr(6) + ".sh"; }

std::optional<std::string> host_start_failure_reason(std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  size_t at = text.find(kFailLine);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + kFailLine.size());
  // Without a line feed find gives npos, and the minimum then takes all that is left.
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  std::string reason = trim_copy(printable_only(rest));
  // The marker alone already proves a failed start, so a blank reason still gives an answer and
  // not none.
  if (reason.empty()) return "no reason given";
  return text::first_chars(reason, 300);
}

// The script reports the tmux program, ends a session left under the same name, writes the launch
// script and then creates the new session. The order matters: tmux refuses a duplicate name, and
// the pane's shell reads the launch script as soon as it starts.
std::string start_host_session_script(const HostSessionStart& s) {
  const std::string folder = host_session_dir(s.home);
  const std::string name = tmux_safe_name(s.id);
  const std::string script_path = folder + "/" + launch_script_name(s.id);
  // Tiny or zero sizes are raised to 10 columns and 2 rows, so a page that has not been measured
  // yet still gets a session.
  const unsigned w = std::max<unsigned>(s.cols, 10), h = std::max<unsigned>(s.rows, 2);

  // tmux starts the pane's shell as neither a login nor an interactive
  // shell, so what the host user's profile exports (an API address, tools
  // put on PATH there) would be missing from the agent's environment: the
  // launch script reads the profile first, as a login shell would, quietly
  // and without the terminal; the session's own variables, handed to tmux,
  // are set again after it so that they win over the profile's.
  std::string session_env;
  std::string text = std::string(kLoginProfileLine) + "\n";
  for (const auto& [k, v] : s.env)
    if (is_env_name(k)) {
      session_env += " -e " + shell_quote(k + "=" + v);
      text += "export " + k + "=" + shell_quote(v) + "\n";
    }
  text += s.launch_text;
  // The launch script is sourced and not run as a child, so it works in the pane's own shell. A
  // folder that cannot be entered is passed over quietly and the script is read all the same.
  const std::string start_line = path_prelude() + "; cd " + shell_quote(s.cwd) + " 2>/dev/null; . " +
                                 shell_quote(script_path);
  // "-P -F" makes tmux print one line about the new session, such as "@@made $3 1000 4242 /run/s".
  // parse_started_host_run takes the fields by position, so the order here and there must agree.
  const std::string tmux = "tmux -L cloud -f " + shell_quote(folder + "/tmux.conf") + " new-session -d -P -F " +
                           shell_quote("@@made #{session_id} #{session_created} #{pane_pid} #{socket_path}") + " -s " +
                           name + " -x " + std::to_string(w) + " -y " + std::to_string(h) + " -c " +
                           shell_quote(s.cwd) + session_env + " " + shell_quote(start_line);
  // The text goes to a temporary file in the same folder and is then moved over the old script, so
  // a reader meets a whole script, old or new. The umask keeps it private to the user, since it
  // carries the session's variables. On failure the temporary file is removed and the script ends.
  const std::string write = "__t=$(umask 077; mkdir -p " + shell_quote(folder) + " && mktemp " +
                            shell_quote(script_path + ".cloud-") + "XXXXXXXXXX) && printf '%s\\n' " +
                            shell_quote(text) + " > \"$__t\" && mv -f \"$__t\" " + shell_quote(script_path) +
                            " || { rm -f \"${__t:-}\"; __cloud_fail 'its start line could not be written there.'; }";
  // True when the user's systemd manager is running and lingering is on for the user. Then the
  // manager outlives the login, and a scope under it is not ended together with the ssh
  // connection.
  const std::string user_manager =
      "[ -S \"${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/systemd/private\" ] && [ -e \"/var/lib/systemd/linger/$(id -un)\" "
      "]";

  std::string out;
  out += "export XDG_RUNTIME_DIR=\"${XDG_RUNTIME_DIR:-/run/user/$(id -u)}\"\n";
  out += "__cloud_fail() { printf '%s %s\\n' " + shell_quote(kFailLine) + " \"$*\" >&2; exit 86; }\n";
  // Links are resolved so that the record names the real program. Without tmux on the PATH the
  // line carries an empty path, which later keeps the run from counting as pinned.
  out += "printf '@@tmuxbin %s\\n' \"$(realpath -e -- \"$(command -v tmux)\" 2>/dev/null)\"\n";
  out += "tmux -L cloud kill-session -t =" + name + " 2>/dev/null\n";
  out += write + "\n";
  // Descriptor 3 keeps the script's real output while "$(...)" captures. "2>&1 >&3" first sends
  // errors into the capture and then standard output to descriptor 3, so "@@made" reaches the
  // caller and __e holds only the error text. Swapping the two would send both to descriptor 3. It
  // is closed last so that tmux does not inherit it. "$$" gives each attempt its own unit name.
  out += "exec 3>&1\n";
  out += "__e=$(if " + user_manager + "; then systemd-run --user --scope --quiet --collect --unit=cloud-tmux-" + name +
         "-$$ -- " + tmux +
         " || { echo 'The session could not be started in the user manager on this host.' >&2; false; }; else " + tmux +
         "; fi 2>&1 >&3 3>&-) || __cloud_fail \"tmux: ${__e:-no reason given}\"\n";
  return out;
}

std::expected<HostRun, std::string> parse_started_host_run(std::string_view alias, std::string_view out_bytes) {
  const std::string out = text::utf8_lossy(out_bytes);
  std::optional<std::string_view> made, bin;
  for (auto line : lines_of(out)) {
    // The first line of each kind counts; other output, such as text from a login profile, is
    // skipped.
    if (!made && line.starts_with("@@made")) made = line;
    if (!bin && line.starts_with("@@tmuxbin ")) bin = line;
  }
  if (!made) return std::unexpected("tmux did not report the session it started");
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t sp = made->find(' ', start);
    pieces.push_back(made->substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  HostRun run;
  run.alias = std::string(alias);
  // From "@@made $3 1000 4242 /run/s" come id "$3", created 1000, pane 4242 and the socket path. A
  // missing or unreadable number becomes 0, which the check below refuses for both the time and
  // the pane.
  if (pieces.size() > 1) run.tmux_id = std::string(pieces[1]);
  if (pieces.size() > 2) run.created = parse_unsigned<uint64_t>(pieces[2]).value_or(0);
  if (pieces.size() > 3) run.pane = parse_unsigned<uint32_t>(trim_copy(pieces[3])).value_or(0);
  if (pieces.size() > 4) run.tmux_sock = trim_copy(pieces[4]);
  // 10 is the length of "@@tmuxbin " with its space. A missing line leaves the path empty, and the
  // run is still accepted.
  if (bin) run.tmux_bin = trim_copy(bin->substr(10));
  if (!is_valid_host_run(run) || run.created == 0)
    return std::unexpected("tmux reported an unusable session (" + std::string(*made) + ")");
  return run;
}

std::expected<HostRun, std::string> start_host_session(const HostSessionStart& s) {
  auto ran = TRY(sentence_only(run_host_bash(s.alias, start_host_session_script(s), 30s)));
  if (!ran.success) return std::unexpected(s.alias + ": the session could not be started (" + ran.err + ")");
  auto run = parse_started_host_run(s.alias, ran.out);
  if (!run) return run;
  // Recorded only once the answer has been read and checked, so a failed start leaves the table as
  // it was.
  remember_host_run(remote_data_dir(), s.id, *run);
  return run;
}

// Both paths are needed to pin the exact server. When either is unusable, the private server's
// name is used with whatever tmux the PATH gives.
std::string host_run_tmux(const HostRun& run) {
  if (is_valid_abs_path(run.tmux_bin) && is_valid_abs_path(run.tmux_sock)) return host_run_tmux_prefix(run);
  return "tmux -L cloud";
}

// A tmux id alone proves little, because a new server counts from "$0" again; so the creation
// time, the name and the pane process must match too. For id "ab", run "$3", time 1000 and pane
// 4242, tmux must answer "$3 1000 cloud-ab" and list a pane line that is exactly "4242". `tmux`
// and `grep` are inserted as shell text, so the caller quotes them. The id is quoted because "$3"
// would otherwise be expanded by the shell.
std::string tmux_same_session_test(std::string_view tmux, std::string_view grep, std::string_view id,
                                   const HostRun& run) {
  const std::string T(tmux);
  const std::string I = shell_quote(run.tmux_id);
  const std::string expected = run.tmux_id + " " + std::to_string(run.created) + " " + tmux_safe_name(id);
  return "[ \"$(" + T + " display-message -p -t " + I +
         " '#{session_id} #{session_created} #{session_name}' 2>/dev/null)\" = " + shell_quote(expected) + " ] && " +
         T + " list-panes -t " + I + " -F '#{pane_pid}' 2>/dev/null | " + std::string(grep) + " -qx " +
         std::to_string(run.pane) + " && echo @@same\n";
}

std::vector<std::string> attach_host_session_cmd(const std::string& alias, std::string_view home, std::string_view id,
                                                 const HostRun& run, bool scrollback, uint16_t rows) {
  const std::string conf = shell_quote(host_session_dir(home) + "/tmux.conf");
  const std::string T = host_run_tmux(run);
  const std::string I = shell_quote(run.tmux_id);
  // The closing line feed is cut off because the test is placed inside "{ ...; }", where a
  // semicolon follows it.
  std::string test = tmux_same_session_test(T, "grep", id, run);
  while (!test.empty() && (test.back() == '\n' || test.back() == ' ')) test.pop_back();

  std::string remote = path_prelude() + "; ";
  remote += "[ \"$( { " + test + "; } )\" = @@same ] || { printf '%s %s\\n' " + shell_quote(kFailLine) + " " +
            shell_quote(kNoLongerOurs) + " >&2; exit 86; }; ";
  // The override is appended only when the server lacks it; otherwise each attach would add
  // another copy.
  remote += T + " show -s terminal-overrides 2>/dev/null | grep -qF " + shell_quote(kScrollOverride) + " || " + T +
            " set -as terminal-overrides " + shell_quote("," + std::string(kScrollOverride)) + " 2>/dev/null; ";
  if (scrollback) {
    // The history is printed before attaching so that it lands in the page's own scrollback. With
    // 120 lines of history the capture runs from -120 to -1, the line just above the visible
    // screen. One line feed per row then pushes it out of view, so that tmux's first drawing does
    // not cover it. N holds a backslash and an "n" for each row, which printf on the host turns
    // into line feeds.
    const unsigned n = std::clamp<unsigned>(rows, 2, 500);
    std::string N;
    for (unsigned i = 0; i < n; ++i) N += "\\n";
    remote += "__n=$(" + T + " display-message -p -t " + I +
              " '#{history_size}' 2>/dev/null); if [ \"${__n:-0}\" -gt 0 ] 2>/dev/null; then " + T +
              " capture-pane -p -e -J -S \"-$__n\" -E -1 -t " + I + " 2>/dev/null; printf '\\033[0m" + N + "'; fi; ";
  }
  // The page's terminal speaks UTF-8 whatever the host's locale says: told
  // otherwise (no LANG over ssh), tmux draws every other character as "_".
  remote += "exec " + T + " -u -f " + conf + " attach-session -t " + I;

  process::Command cmd = ssh_command(alias);
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  // Doubled so that ssh asks for a terminal on the host even when its own input is not one; tmux
  // cannot attach without it.
  for (const char* w : {"-tt"}) argv.emplace_back(w);
  argv.push_back(alias);
  argv.emplace_back("--");
  argv.emplace_back("bash");
  argv.emplace_back("-c");
  // ssh joins its arguments with spaces and the host's shell splits them again, so the command is
  // quoted once more to reach "bash -c" as one word.
  argv.push_back(shell_quote(remote));
  return argv;
}

// An empty result means no record for this id on this host, or a host that did not confirm the
// session. An error is returned only when the command could not be run.
std::expected<std::optional<HostRun>, std::string> check_host_session_same(const std::string& alias,
                                                                           const std::string& id) {
  auto run = host_run_for(remote_data_dir(), id);
  if (!run || run->alias != alias) return std::optional<HostRun>();
  // The plain server name, not the recorded program: that program may be
  // gone (an upgraded tmux) while its server and the session still run.
  auto ran = TRY(sentence_only(run_host_bash(alias, tmux_same_session_test("tmux -L cloud", "grep", id, *run), 15s)));
  // Only the test's own answer counts: an ssh that fails (code 255) gives
  // none, as for a session that is gone.
  if (text::utf8_lossy(ran.out).find("@@same") != std::string::npos) return run;
  return std::optional<HostRun>();
}

// The script proves that the process holding the proof's socket belongs to the recorded session.
// It checks that the tmux session is the same, finds the socket by its name, checks that its other
// end is the app's socket, and follows each holder's parents up to the pane. Each refusal prints
// "NO" with a reason and exits 0, so that the reason arrives as an ordinary answer.
std::string host_proof_script(const HostRun& run, std::string_view id, std::string_view proof) {
  const std::string pane = std::to_string(run.pane);
  std::string test = tmux_same_session_test(host_run_tmux_prefix(run), "\"$GREP\"", id, run);
  std::string s;
  s += "sock=\"$HOME\"/" + shell_quote(".local/share/reror-oradod/run") + "/app.sock\n";
  // Tools are looked up in fixed system folders, so the user's PATH has no say in which ones run.
  s += "__t() { for __d in /usr/bin /bin /usr/sbin /sbin; do [ -x \"$__d/$1\" ] && { printf '%s' \"$__d/$1\"; "
       "return 0; }; done; return 1; }\n";
  s += "SS=$(__t ss) || { echo \"NO ss is missing on this host\"; exit 0; }\n";
  s += "AWK=$(__t awk) && GREP=$(__t grep) && CUT=$(__t cut) && SORT=$(__t sort) && HEAD=$(__t head) || "
       "{ echo \"NO a base tool is missing on this host\"; exit 0; }\n";
  s += "[ \"$( { " + test +
       " } )\" = \"@@same\" ] || { echo \"NO the session's tmux session is not the one the "
       "app started there\"; exit 0; }\n";
  s += "pane=" + pane + "\n";
  // In the listing, field 5 is the socket's own name, field 6 its number and field 8 the number of
  // the other end. The name begins with "@" because it is an abstract socket, one without a file.
  s += "row=$(\"$SS\" -xHp 2>/dev/null | \"$AWK\" -v n=" + shell_quote("@cloud-proof-" + std::string(proof)) +
       " '$5==n {print; exit}')\n";
  s += "[ -n \"$row\" ] || { echo \"NO no process holds this proof's socket\"; exit 0; }\n";
  s += "peer=$(printf '%s\\n' \"$row\" | \"$AWK\" '{print $8}')\n";
  // The first listing gave the peer's number; this one looks for the row with that number as its
  // own and requires the app's socket path as its name.
  s += "\"$SS\" -xH 2>/dev/null | \"$AWK\" -v p=\"$peer\" -v s=\"$sock\" '$6==p && $5==s {f=1} END {exit !f}' || "
       "{ echo \"NO the proof's socket is not connected to the app's channel\"; exit 0; }\n";
  // A socket can be shared by several processes after a fork, so all of them are collected and
  // each must pass the loop below.
  s += "pids=$(printf '%s\\n' \"$row\" | \"$GREP\" -o 'pid=[0-9][0-9]*' | \"$CUT\" -d= -f2 | \"$SORT\" -u)\n";
  s += "[ -n \"$pids\" ] || { echo \"NO the proof's socket has no process\"; exit 0; }\n";
  s += "for p in $pids; do\n";
  s += "  q=$p; ok=; i=0\n";
  // With pane 4242 and process 5000 whose parent is 4800, itself a child of 4242, the third pass
  // matches. Reaching process 1, a process that has gone, or 64 steps ends the walk without `ok`,
  // which refuses the proof.
  s += "  while [ \"$i\" -lt 64 ] && [ -n \"$q\" ] && [ \"$q\" -gt 1 ]; do\n";
  s += "    if [ \"$q\" = \"$pane\" ]; then ok=1; break; fi\n";
  s += "    q=$(\"$AWK\" '/^PPid:/ {print $2}' /proc/\"$q\"/status 2>/dev/null); i=$((i+1))\n";
  s += "  done\n";
  s += "  [ -n \"$ok\" ] || { echo \"NO process $p is not in the session's pane\"; exit 0; }\n";
  s += "done\n";
  s += "echo \"OK $(printf '%s\\n' $pids | \"$HEAD\" -n 1) $pane\"\n";
  return s;
}

std::expected<std::pair<uint32_t, uint32_t>, std::string> read_host_proof_answer(std::string_view out) {
  for (auto line : lines_of(out)) {
    // The first line that starts with "OK " or "NO " decides; lines before it are passed over.
    if (line.size() < 3 || !(line.starts_with("OK ") || line.starts_with("NO "))) continue;
    if (line.starts_with("NO "))
      return std::unexpected("The host refused this connection's process: " + std::string(line.substr(3)));
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word += c;
      }
    }
    if (!word.empty()) words.push_back(word);
    // "OK 5000 4242" gives process 5000 and pane 4242. Both must be above 1, as in the script's
    // walk.
    auto pid = words.size() > 1 ? parse_unsigned<uint32_t>(words[1]) : std::nullopt;
    auto pane = words.size() > 2 ? parse_unsigned<uint32_t>(words[2]) : std::nullopt;
    if (pid && pane && *pid > 1 && *pane > 1) return std::pair{*pid, *pane};
    return std::unexpected("the host's check answered nothing usable");
  }
  return std::unexpected("the host did not answer the check");
}

std::expected<std::pair<uint32_t, uint32_t>, std::string> verify_host_proof(const std::string& alias,
                                                                            const std::string& id,
                                                                            std::string_view proof) {
  // The proof must be exactly 64 hexadecimal digits, checked before the table or the host is
  // asked. The script hands it to awk with "-v", which would interpret backslashes, and compares
  // it with a single field, which cannot hold a space.
  bool hex = proof.size() == 64;
  for (char c : proof) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!is_valid_host_name(alias) || !hex) return std::unexpected("invalid proof");
  auto run = host_run_for(remote_data_dir(), id);
  if (!run)
    return std::unexpected("The app started no session " + id +
                           " on a host (it runs on this computer, as an ACP agent, or has ended).");
  if (run->alias != alias)
    return std::unexpected("Session " + id + " runs on " + run->alias + ", not on " + alias + ".");
  // The proof script has no fallback to the plain server name, so both recorded paths must be
  // usable.
  if (!is_valid_abs_path(run->tmux_bin) || !is_valid_abs_path(run->tmux_sock))
    return std::unexpected("The app has no pinned tmux for session " + id + " on " + alias +
                           "; start the session again.");
  auto ran = TRY(sentence_only(run_host_clean_bash(alias, host_proof_script(*run, id, proof), 15s)));
  return read_host_proof_answer(text::utf8_lossy(ran.out));
}

void end_host_session(const std::string& alias, const std::string& id) {
  if (!is_valid_host_name(alias)) return;
  (void)run_host_bash(alias, "tmux -L cloud kill-session -t =" + tmux_safe_name(id) + " 2>/dev/null; true\n", 15s);
  // The record goes even when the host could not be reached, since the command's result is
  // ignored. From then on the session counts as not started there.
  forget_host_run(remote_data_dir(), id);
}

// ---------------------------------------------------------------- typing

std::string clean_typed_text(std::string_view in) {
  std::string text;
  text.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Only the carriage return of a pair is dropped here, and a lone one becomes a line feed
    // below: "a\r\nb\rc" ends as "a\nb\nc".
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    text += in[i];
  }
  return map_code_points(text, [](char32_t c, std::string& piece) {
    if (c == '\r') piece = "\n";
    // Other control characters, Escape among them, are dropped because the agent would take them
    // as key presses. "\r" must be accepted here although its piece was rewritten, since `c` still
    // holds the original character.
    return c == '\t' || c == '\n' || c == '\r' || !text::is_control(c);
  });
}

// Typing reaches the session by its name on the private server, with the
// tmux on the host's PATH.
std::string remote_submit_script(std::string_view id, std::string_view text, std::string_view buffer,
                                 std::chrono::milliseconds delay) {
  // The steps are to find the session, see that the agent still runs, load the text into a tmux
  // buffer, paste it, wait, look again and press Enter. "set -e" stops at the first step that
  // fails, so Enter is not sent after a failed paste.
  const std::string T = "tmux -L cloud";
  const std::string name = tmux_safe_name(id);
  const std::string target = "=" + name + ":";
  const auto ms = delay.count();
  char pause[32];
  // The milliseconds are padded to three digits: 150 gives "0.150" and 1050 gives "1.050", where
  // "1.50" would be a longer wait.
  std::snprintf(pause, sizeof pause, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  const std::string ended = "printf '%s (in %s)\\n' '" + std::string(kAgentEndedSentence) + "' " + name +
                            " >&2; exit 3";
  std::string s;
  s += "set -e\n";
  // A server that does not answer for a moment is asked again before the
  // session counts as gone (which starts it again).
  s += "for __i in 1 2 3; do " + T + " has-session -t =" + name + " 2>/dev/null && break; sleep 1; done\n";
  // Asked once more with its errors shown: "set -e" ends the script here, and tmux's own message
  // is what submit_error_says_gone recognises.
  s += T + " has-session -t =" + name + "\n";
  s += "__p=$(" + T + " display-message -p -t " + target + " '#{pane_pid}')\n";
  // The agent runs as a child of the pane's process, so a pane process without children means that
  // it has ended. On a host without pgrep this cannot be told, and the agent is taken to be
  // running.
  s += "__ended() { command -v pgrep >/dev/null 2>&1 && ! pgrep -P \"$__p\" >/dev/null; }\n";
  s += "if __ended; then " + ended + "; fi\n";
  // Base64 carries quotes, line feeds and any other text unchanged through the script. Its
  // alphabet has no "_", so no line of it can be mistaken for the closing CLOUD_EOF.
  s += "base64 -d <<'CLOUD_EOF' | " + T + " load-buffer -b " + std::string(buffer) + " -\n";
  s += encode_base64(clean_typed_text(text)) + "\n";
  s += "CLOUD_EOF\n";
  // "-p" marks the text as a paste for programs that ask for this, so its line feeds do not submit
  // it piece by piece. "-d" deletes the buffer afterwards.
  s += T + " paste-buffer -p -d -b " + std::string(buffer) + " -t " + target + "\n";
  s += std::string("sleep ") + pause + "\n";
  // The agent may have ended during the pause. The pasted text is then cleared with C-u and Enter
  // is withheld, so that it is not run as a command by whatever has the pane.
  s += "if __ended; then " + T + " send-keys -t " + target + " C-u; " + ended + "; fi\n";
  s += T + " send-keys -t " + target + " Enter\n";
  return s;
}

bool submit_error_says_gone(std::string_view err) {
  return err.find("can't find session") != std::string_view::npos ||
         err.find("no server running on") != std::string_view::npos ||
         err.find(kAgentEndedSentence) != std::string_view::npos;
}

std::expected<void, Failure> remote_submit_text(const std::string& host, const std::string& id, std::string_view text,
                                                std::optional<uint32_t> delay_ms) {
  if (text.size() > (1u << 20)) return std::unexpected("The message is too long.");
  if (!is_valid_host_name(host)) return std::unexpected("invalid host");
  static std::atomic<uint64_t> counter{0};
  // Messages to one host share the server's buffers, so each gets its own name; otherwise one
  // paste could take or delete another's text.
  const std::string buffer = "cloud-msg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                             new_random_token().substr(0, 8);
  // At most 10 seconds, which together with the up to 3 seconds of asking for the session stays
  // below the 30 second limit.
  const auto delay = std::chrono::milliseconds(std::min<uint32_t>(delay_ms.value_or(150), 10000));
  auto ran = TRY(run_host_bash(host, remote_submit_script(id, text, buffer, delay), 30s));
  if (ran.success) return {};
  // 255 is ssh's own failure code. It is handled before the session is judged, so a lost
  // connection is not reported as a session that has gone.
  if (ran.exit_code == 255) return std::unexpected(explain_ssh_error(host, ran.err));
  const ErrorCode code = submit_error_says_gone(ran.err) ? ErrorCode::session_gone : ErrorCode::none;
  return std::unexpected(Failure(code, "The message could not be delivered on " + host + " (" + ran.err + ")."));
}

std::expected<void, std::string> remote_press_enter(const std::string& host, const std::string& id) {
  if (!is_valid_host_name(host)) return std::unexpected("invalid host");
  // Sends the key alone, which submits whatever already stands in the agent's input.
  auto ran = TRY(sentence_only(run_host_bash(host, "tmux -L cloud send-keys -t " + tmux_target(id) + " Enter\n", 15s)));
  // Trimmed first: an error output that opens with a line feed still gives its sentence.
  if (!ran.success) return std::unexpected(explain_ssh_error(host, text::trim(ran.err)));
  return {};
}

std::expected<bool, std::string> remote_interrupt_if_frozen(const std::string& host, const std::string& id) {
  if (!is_valid_host_name(host)) return std::unexpected("invalid host");
  const std::string t = tmux_target(id);
  // Two pictures of the pane are taken 3 seconds apart, and Escape is sent only when they are
  // equal. A failed capture exits with 3, and a failed key press also makes the script fail, so
  // either one becomes an error and not "false".
  std::string s = "a=$(tmux -L cloud capture-pane -p -t " + t + ") || exit 3\n";
  s += "sleep 3\n";
  s += "b=$(tmux -L cloud capture-pane -p -t " + t + ") || exit 3\n";
  s += "if [ \"$a\" = \"$b\" ]; then tmux -L cloud send-keys -t " + t +
       " Escape && echo frozen; else echo moving; fi\n";
  auto ran = TRY(sentence_only(run_host_bash(host, s, 20s)));
  if (!ran.success) return std::unexpected(explain_ssh_error(host, ran.err));
  return trim_copy(text::utf8_lossy(ran.out)) == "frozen";
}

std::expected<std::vector<std::string>, std::string> remote_live_sessions(const std::string& alias,
                                                                          const std::vector<std::string>& ids) {
  if (!is_valid_host_name(alias)) return std::unexpected("invalid host " + alias);
  // Gives the record and its quoted tmux command, or none for a session that is unknown, on
  // another host or without usable paths. Such ids are left out of the result.
  auto pinned = [&](const std::string& id) -> std::optional<std::pair<HostRun, std::string>> {
    auto run = host_run_for(remote_data_dir(), id);
    if (!run || run->alias != alias || !is_valid_abs_path(run->tmux_bin) || !is_valid_abs_path(run->tmux_sock))
      return std::nullopt;
    return std::pair{*run, host_run_tmux_prefix(*run)};
  };
  std::vector<std::string> commands;
  for (const auto& id : ids)
    if (auto p = pinned(id)) commands.push_back(p->second);
  // Sessions on the same server share one command, so each server is asked once. Sorting puts
  // equal commands side by side, as unique needs; a command's index then becomes its tag, "t0",
  // "t1" and so on.
  std::sort(commands.begin(), commands.end());
  commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
  if (commands.empty()) return std::vector<std::string>{};
  std::string s;
  for (size_t i = 0; i < commands.size(); ++i)
    s += "echo @@t" + std::to_string(i) + "\n" + commands[i] +
         " list-sessions -F '#{session_name} #{session_id}' 2>/dev/null\n";
  // A server that has ended makes its listing fail; exiting 0 leaves it an empty section and keeps
  // the other servers' answers usable.
  s += "exit 0\n";
  auto ran = TRY(sentence_only(run_host_bash(alias, s, 10s)));
  if (ran.exit_code == 255) return std::unexpected(explain_ssh_error(alias, ran.err));
  if (!ran.success) return std::unexpected(alias + ": could not list the sessions (" + ran.err + ")");
  auto sections = parse_marker_lines(text::utf8_lossy(ran.out));
  std::vector<std::string> live;
  for (const auto& id : ids) {
    // Looked up again because the table is not locked during the ssh call. A record dropped
    // meanwhile is skipped; one whose command was not asked for gets the index past the end, whose
    // tag has no section.
    auto p = pinned(id);
    if (!p) continue;
    size_t i = static_cast<size_t>(std::find(commands.begin(), commands.end(), p->second) - commands.begin());
    auto sec = sections.find("t" + std::to_string(i));
    if (sec == sections.end()) continue;
    const std::string want = tmux_safe_name(id);
    for (auto line : lines_of(sec->second)) {
      std::string l = trim_copy(line);
      size_t sp = l.find(' ');
      // Both parts must match: for id "ab" recorded as "$3" the line has to be "cloud-ab $3". A
      // newer session under the same name has another id and is not counted.
      if (sp != std::string::npos && l.substr(0, sp) == want && l.substr(sp + 1) == p->first.tmux_id) {
        live.push_back(id);
        break;
      }
    }
  }
  return live;
}

}  // namespace ondrel

/*
 * Puts a secret into a named pipe that serves one reader and words the answer that tells the agent
 * where it is. deliver_secret reads the value from its source, has a bash script make the pipe
 * here or on a host, finds the path in the script's output, and logs the delivery once its own
 * copy of the value is wiped. For a local pipe a thread then watches whether it was read or ran
 * out. The folder prefix "ondrel-secret." and the process names in the script are also what the
 * clean-up and the path parser look for, so they must change together.
 */
#include "features/secret_request/delivery.hpp"

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/one_line.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/logbook/logbook.hpp"
#include "features/remote/runner.hpp"

namespace ondrel::secret_request {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTool = "cloud_request_secret";
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

std::string quote(std::string_view s) { return process::shell_quote(s); }

// Tells the person the reason and gives the agent the one fixed sentence.
std::unexpected<std::string> op_failure(const SecretContext& ctx, std::string_view why) {
  if (ctx.note) ctx.note("1Password: " + std::string(why));
  return std::unexpected(std::string(kOpFailed));
}

// Reads one reference with the op program. Once op has run, each failure wipes what it printed
// before reporting, since even a partial output may hold the secret.
std::expected<std::string, std::string> read_op(const SecretContext& ctx, const std::string& reference) {
  if (!ctx.op_program) {
    const auto& s = op_setup_texts();
    return op_failure(ctx, "The 1Password CLI (op) is not installed. " + s[0] + " " + s[1] + " " + s[2]);
  }
  process::RunOptions opts;
  opts.time_limit = ctx.op_limit;
  // Without --no-newline a line end added by op would become part of the value. The reference is
  // passed as one argument, with no shell to interpret it.
  auto run = process::run(process::Command::argv(*ctx.op_program, {"read", "--no-newline", reference}), opts);
  if (!run) return op_failure(ctx, "op: " + run.error().sentence);
  if (run->timed_out) {
    wipe(run->out);
    // The division drops fractions: a limit of 2500 ms is told as 2 s.
    return op_failure(ctx, "op did not answer within " + std::to_string(ctx.op_limit.count() / 1000) +
                               " s (is 1Password locked?).");
  }
  if (!run->status.success()) {
    wipe(run->out);
    // Only an error output without any line is "no answer"; an empty
    // first line is given as it is.
    const auto lines = text::lines(run->err);
    if (lines.empty()) return op_failure(ctx, "op could not read that reference: no answer");
    const std::string_view first = lines.front();
    return op_failure(ctx, "op could not read that reference: " +
                               (text::is_valid_utf8(first) ? text::first_chars(first, 200)
                                                           : text::first_chars(text::utf8_lossy(first), 200)));
  }
  // Comes before check_secret_value, which counts code points and so needs valid UTF-8.
  if (!text::is_valid_utf8(run->out)) {
    wipe(run->out);
    return op_failure(ctx, "op's answer is not text.");
  }
  if (auto ok = check_secret_value(run->out); !ok) {
    wipe(run->out);
    return op_failure(ctx, ok.error());
  }
  return std::move(run->out);
}

std::expected<std::string, std::string> make_local_file(const SecretContext& ctx, std::string_view name,
                                                        std::string_view value) {
  const fs::path folder = ctx.data_dir / "secrets";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // Set again on each delivery, because the folder may already exist with wider rights. The script
  // repeats this with chmod 700 and stops if that fails.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  static std::once_flag cleared;
  // Once per process, before its first pipe: a later clearing would kill writers that this process
  // started and that still wait for their reader.
  std::call_once(cleared, [&] { clear_stale_one_read_dirs(folder); });

  std::string script = one_read_script(quote(folder.string()), name, value, ctx.ttl_seconds);
  // The script holds the value, so bash gets it on standard input (-s) and not as an argument,
  // which would show in the process list. Startup files are skipped and the environment is cleared
  // so that neither can change what the script does.
  auto cmd = process::Command::argv("/bin/bash", {"--noprofile", "--norc", "-s"});
  cmd.clear_env = true;
  cmd.env("PATH", "/usr/bin:/bin").env("LC_ALL", "C");
  process::RunOptions opts;
  opts.input = std::move(script);
  opts.capture_stderr = false;
  const auto started = std::chrono::steady_clock::now();
  auto child = process::spawn_for(cmd, opts);
  if (!child) {
    wipe(*opts.input);
    return std::unexpected("bash: " + child.error().sentence);
  }
  // A failed write or wait is told in the system's own words.
  auto run = process::run_started(std::move(*child), opts, started);
  // The script was moved into opts.input and has to stay there until the run is over. This wipe
  // comes before the checks, so it covers failure and success alike.
  wipe(*opts.input);
  if (!run) return std::unexpected(run.error().sentence);
  if (run->input_error) return std::unexpected(std::string(std::strerror(run->input_error)));
  if (!run->status.success()) return std::unexpected(std::string(kNoOneReadFile));
  return std::move(run->out);
}

std::expected<std::string, std::string> make_host_file(const SecretContext& ctx, const std::string& host,
                                                       std::string_view name, std::string_view value) {
  // The double quotes are part of the argument: $HOME is expanded by the shell on the host, not on
  // this computer.
  std::string script = one_read_script("\"$HOME/.cache/ondrel-secrets\"", name, value, ctx.ttl_seconds);
  auto run = run_clean_host_bash(host, script, ctx.host_limit);
  wipe(script);
  if (!run) return std::unexpected(run.error());
  if (!run->success) return std::unexpected("The one-read file could not be made on " + host + ".");
  return std::move(run->out);
}

// The fields known at delivery; "kind" is missing because only the end of the watch decides
// between read and expired.
Json watcher_event(const SecretLogFields& f, std::string_view summary) {
  Json ev = Json::object();
  ev["key"] = f.key;
  ev["tool"] = std::string(kTool);
  ev["by"] = f.by;
  ev["summary"] = std::string(summary);
  if (!f.session.empty()) ev["session"] = f.session;
  if (!f.project.empty()) ev["project"] = f.project;
  return ev;
}

// Follows a local one-read file until it is read or its time is over, and
// says which in the logbook.
void watch_one_read_file(Json event, fs::path path, fs::path logbook_dir, int ttl_seconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto ttl = std::chrono::seconds(ttl_seconds);
  std::error_code ec;
  // Looks at the pipe's entry without opening it, since opening it would use up the one read. The
  // 5 extra seconds cover the expiry helper, which removes the folder about a second after the
  // time is over.
  while (fs::exists(fs::symlink_status(path, ec)) && std::chrono::steady_clock::now() - start < ttl + 5s)
    std::this_thread::sleep_for(400ms);
  // The time of disappearance decides. With 300 seconds, a pipe gone after 120 was read, and one
  // gone after 301 has expired.
  const bool read = std::chrono::steady_clock::now() - start < ttl;
  Json ev = Json{{"kind", read ? "secret.read" : "secret.expired"}};
  for (auto& [k, v] : event.items()) ev[k] = v;
  (void)logbook::logbook_append_event(logbook_dir, ev);
}

}  // namespace

std::string_view scope_word(Scope s) {
  switch (s) {
    case Scope::session: return "session";
    case Scope::project: return "project";
    default: return "once";
  }
}

std::string_view scope_phrase(Scope s) {
  switch (s) {
    case Scope::session: return "this session";
    case Scope::project: return "always for this project";
    default: return "once";
  }
}

// The order matters: read_op joins the three into one message as successive steps. The array is
// static, so the returned reference stays valid.
const std::array<std::string, 3>& op_setup_texts() {
  static const std::array<std::string, 3> texts = {
      "Install the 1Password CLI: brew install 1password-cli (https://developer.1password.com/docs/cli/get-started/).",
      "In the 1Password app, turn on Settings \xE2\x80\xBA Developer \xE2\x80\xBA Integrate with 1Password CLI.",
      "Copy a field's reference (op://vault/item/field) from its menu: Copy Secret Reference."};
  return texts;
}

// The bytes are overwritten before clear(), which would just set the length to 0. sodium_memzero
// is used because a compiler may drop a plain memset on memory that is not read again.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// The lower limit counts characters and the upper one bytes: four two-byte letters pass, as do
// exactly 16384 bytes. A NUL is refused because a shell variable cannot hold one and the writer's
// read stops at it.
std::expected<void, std::string> check_secret_value(std::string_view value) {
  if (code_point_count(value) < 4) return std::unexpected(std::string("The value is shorter than 4 characters."));
  if (value.size() > 16384 || value.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("The value is longer than 16 KB or holds a NUL byte."));
  return {};
}

std::expected<std::string, std::string> read_secret_source(const SecretContext& ctx, const SecretSource& source) {
  if (const auto* pasted = std::get_if<PastedValue>(&source)) return pasted->value;
  if (const auto* item = std::get_if<KeyringItem>(&source)) {
    // A context without a keyring lookup is treated like an item that was not found.
    auto value = ctx.keyring_find ? ctx.keyring_find(item->item) : std::nullopt;
    if (!value) return std::unexpected(std::string("The keyring has no such item for this project."));
    if (auto ok = check_secret_value(*value); !ok) {
      wipe(*value);
      return std::unexpected(ok.error());
    }
    return std::move(*value);
  }
  // A further kind of source needs its own branch above, or std::get throws here.
  return read_op(ctx, std::get<OpReference>(source).reference);
}

void log_secret_event(const fs::path& logbook_dir, std::string_view kind, const SecretLogFields& f,
                      std::string_view summary) {
  Json ev = Json::object();
  // Empty fields are left out of the event instead of being stored as empty strings.
  auto put = [&](const char* key, std::string_view v) {
    if (!v.empty()) ev[key] = std::string(v);
  };
  put("kind", kind);
  put("key", f.key);
  put("session", f.session);
  put("project", f.project);
  put("tool", kTool);
  put("by", f.by);
  put("summary", summary);
  // A failed logbook entry goes to the application log and does not stop the delivery.
  if (auto r = logbook::logbook_append_event(logbook_dir, ev); !r)
    log_line("logbook", "%s", r.error().sentence.c_str());
}

void clear_stale_one_read_dirs(const fs::path& folder) {
  // Their writers first: one waiting to open a pipe whose folder is gone
  // would wait for ever with the value in its memory.
  std::error_code ec;
  // Includes the folder, so helpers working for another folder are left alone.
  const std::string prefix = (folder / "ondrel-secret.").string();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // In /proc, process folders are the ones with purely numeric names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    auto cmdline = read_file(it->path() / "cmdline", 1 << 20);
    if (!cmdline) continue;
    std::vector<std::string_view> args;
    // The arguments are separated by NUL bytes, and the last one may lack its own: the end of the
    // data closes it.
    for (size_t at = 0; at < cmdline->size();) {
      size_t e = cmdline->find('\0', at);
      if (e == std::string::npos) e = cmdline->size();
      args.emplace_back(std::string_view(*cmdline).substr(at, e - at));
      at = e + 1;
    }
    // The script starts its helpers with the name followed at once by the pipe's path, so such a
    // neighbouring pair marks one. Requiring the path too spares a process that just mentions the
    // name.
    for (size_t k = 0; k + 1 < args.size(); ++k)
      if ((args[k] == "ondrel-secret-writer" || args[k] == "ondrel-secret-expiry") && args[k + 1].starts_with(prefix)) {
        ::kill(static_cast<pid_t>(std::stoul(name)), SIGKILL);
        break;
      }
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("ondrel-secret.")) {
      // A separate error code, because the loop ends on `ec`: one folder that cannot be removed
      // must not keep the rest from being tried.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
}

// Builds the bash text that makes the folder and pipe, starts a writer and an expiry helper in the
// background, and prints the path. `base_quoted` must already be a complete shell word; `name`
// goes between double quotes unchanged, so it must hold nothing the shell treats specially there.
std::string one_read_script(std::string_view base_quoted, std::string_view name, std::string_view value,
                            int ttl_seconds) {
  const int t = std::max(ttl_seconds, 1);
  // Leftovers count as stale after twice the lifetime, rounded up to minutes, plus one: 300
  // seconds give 659 / 60 = 10, then 11. Folders whose pipe may still be waiting are therefore
  // kept.
  const int m = (2 * t + 59) / 60 + 1;
  std::string s;
  s += "umask 077\n";
  s += "b=" + std::string(base_quoted) + "\n";
  s += "mkdir -p \"$b\" && chmod 700 \"$b\" || exit 1\n";
  s += "find \"$b\" -maxdepth 1 -name 'ondrel-secret.*' -mmin +" + std::to_string(m) +
       " -exec rm -rf {} + 2>/dev/null\n";
  s += "D=\n";
  // Tries systemd-run instead of just looking for it, as it can be installed without a user
  // manager to talk to. XDG_RUNTIME_DIR is set here because the local run starts with a cleared
  // environment. A scope or a new session lets the helpers outlive this shell and its login.
  s += "if command -v systemd-run >/dev/null 2>&1 && XDG_RUNTIME_DIR=\"/run/user/$(id -u)\" systemd-run --user "
       "--scope --quiet /bin/true >/dev/null 2>&1; then D=scope\n";
  s += "elif command -v setsid >/dev/null 2>&1; then D=setsid; fi\n";
  s += "detach() {\n";
  s += "  case \"$D\" in\n";
  s += "    scope) XDG_RUNTIME_DIR=\"/run/user/$(id -u)\" systemd-run --user --scope --quiet --collect \"$@\" ;;\n";
  s += "    setsid) setsid \"$@\" ;;\n";
  s += "    *) \"$@\" ;;\n";
  s += "  esac\n";
  s += "}\n";
  s += "d=$(mktemp -d \"$b/ondrel-secret.XXXXXXXXXX\") || exit 1\n";
  s += "f=\"$d/" + std::string(name) + "\"\n";
  // A pipe keeps the value off the disk: the bytes pass straight from writer to reader.
  s += "mkfifo -m 600 \"$f\" || { rmdir \"$d\"; exit 1; }\n";
  s += "v=" + quote(value) + "\n";
  // The value reaches the writer on standard input, so its command line shows just the two paths.
  // The empty IFS, -r and the empty delimiter keep outer spaces, backslashes and line breaks.
  // Opening the pipe for writing blocks until a reader comes; after the write the folder is
  // removed, which ends the one read.
  s += "printf '%s' \"$v\" | detach /bin/bash --noprofile --norc -c 'trap \"\" HUP; IFS= read -r -d \"\" v; "
       "printf \"%s\" \"$v\" > \"$1\"; v=; rm -rf \"$2\"' ondrel-secret-writer \"$f\" \"$d\" >/dev/null 2>&1 &\n";
  s += "v=\n";
  // If the pipe is still there after the wait, opening it for reading and writing releases the
  // writer from its blocked open. Removing the folder alone would leave that writer waiting with
  // the value in memory. Output goes to /dev/null so that the helpers do not hold the caller's
  // output pipe open.
  s += "detach /bin/bash --noprofile --norc -c 'trap \"\" HUP; sleep \"$3\"; if [ -p \"$1\" ]; then exec 3<>\"$1\"; "
       "exec 3<&-; sleep 1; rm -rf \"$2\"; fi' ondrel-secret-expiry \"$f\" \"$d\" " +
       std::to_string(t) + " </dev/null >/dev/null 2>&1 &\n";
  s += "printf '%s\\n' \"$f\"\n";
  return s;
}

// Takes the last line that is left after trailing line ends are removed, so greetings a host
// prints earlier do no harm. The line must end in the name and contain the folder prefix;
// otherwise the script's result counts as a failure.
std::expected<std::string, std::string> parse_one_read_path(std::string_view output, std::string_view name) {
  std::string_view out = output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  auto nl = out.rfind('\n');
  std::string_view last = text::trim(nl == std::string_view::npos ? out : out.substr(nl + 1));
  if (!last.ends_with("/" + std::string(name)) || last.find("/ondrel-secret.") == std::string_view::npos)
    return std::unexpected(std::string(kNoOneReadFile));
  return std::string(last);
}

std::string delivery_answer(std::string_view name, std::string_view path, int ttl_seconds, Scope scope) {
  // Whole minutes, at least one: 300 seconds read as 5, 90 as 1 and 30 also as 1.
  const int m = std::max(std::max(ttl_seconds, 1) / 60, 1);
  std::string a = "Allowed. " + std::string(name) + " is ready for one read at " + std::string(path) + " (gone after " +
                  std::to_string(m) +
                  " minutes or the first read; one reader only). Read it only inside the command that needs it, "
                  "e.g.  ";
  // An assignment placed before a command lasts for that command alone, so the value does not stay
  // in the agent's shell.
  a += std::string(name) + "=\"$(cat " + quote(path) + ")\"";
  a += " your-command  and never print, echo, log or save the value, nor put it into a message. ";
  switch (scope) {
    case Scope::once: a += "For another read, ask again: the person decides each time."; break;
    case Scope::session:
      a += "The person allowed it for this session: ask again by the same name for the next read, without a card.";
      break;
    case Scope::project:
      a += "The person allowed it always for this project: ask again by the same name for the next read.";
      break;
  }
  return a;
}

// A leading dash is refused because ssh would take the name for an option. user@host passes, while
// spaces, colons and quotes do not.
bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 128 || host[0] == '-') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<HostBashOutput, std::string> run_clean_host_bash(const std::string& host, const std::string& script,
                                                               std::chrono::milliseconds limit) {
  // Any unsuccessful exit, ssh's own 255 included, is the caller's to word.
  // The host's standard error is never quoted: it may echo a line of the
  // script.
  auto run = TRY(sentence_only(run_host_clean_bash(host, script, limit)));
  return HostBashOutput{std::move(run.out), run.success};
}

std::expected<std::string, std::string> deliver_secret(const SecretContext& ctx, const SecretLogFields& fields,
                                                       const Delivery& d) {
  auto value = TRY(read_secret_source(ctx, d.source));
  auto out = d.host ? make_host_file(ctx, *d.host, d.name, value) : make_local_file(ctx, d.name, value);
  if (!out) {
    wipe(value);
    return std::unexpected(out.error());
  }
  auto path = parse_one_read_path(*out, d.name);
  if (!path) {
    wipe(value);
    return std::unexpected(path.error());
  }
  std::string answer = delivery_answer(d.name, *path, ctx.ttl_seconds, d.scope);
  // Catches values that happen to occur in the fixed words, such as "ready". The delivery is then
  // refused and not logged as allowed; the pipe already made stays until it expires.
  const bool shows = answer.find(value) != std::string::npos;  // an empty value counts as shown
  wipe(value);
  if (shows) return std::unexpected(std::string(kWouldShowValue));

  std::string summary = d.name + std::string(kDot) + std::string(scope_phrase(d.scope)) + std::string(kDot) +
                        std::string(source_word(d.source));
  // The note goes into the "allowed" entry alone; the watcher's later event carries the shorter
  // summary.
  std::string logged = summary + std::string(kDot) + d.note;
  // Only files on this computer are followed.
  if (d.host) logged += std::string(kDot) + "on " + *d.host + ": its read or expiry there is not reported";
  log_secret_event(ctx.logbook_dir, "secret.allowed", fields, logged);
  // The thread gets its own copies, since it outlives this call. The lifetime has the same minimum
  // of 1 as in the script. A thread that cannot start costs the later report, not the delivery.
  if (!d.host)
    (void)start_named_thread("secret-watch", [event = watcher_event(fields, summary), file = fs::path(*path),
                                              logbook = ctx.logbook_dir, ttl = std::max(ctx.ttl_seconds, 1)]() mutable {
      watch_one_read_file(std::move(event), std::move(file), std::move(logbook), ttl);
    });
  return answer;
}

}  // namespace ondrel::secret_request

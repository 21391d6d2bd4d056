/*
 * Tests from a remote host whether git can reach its repositories, and makes the changes on that
 * host that git needs to log in. The remote work is done by shell scripts built here as text; they
 * print "@@name" marker lines, which the callers split to read the results. Trusting a server key
 * takes two calls in order: scan_git_server_keys stores what it found, and trust_git_server_key
 * writes one line out of that stored scan. Both known_hosts and config are changed through the
 * script of host_ssh_file_append, which backs up an existing file first.
 */
#include "features/remote_setup/git_access.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <set>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/text_util.hpp"
#include "features/remote_setup/target.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;

// Also bounds the run time: host_git_remote_test allows 30 s per URL plus 10 s, so 40 URLs may
// take up to 1210 s.
constexpr size_t kMaxTestedUrls = 40;
constexpr size_t kMaxScannedKeys = 16;
// Ends the here-document that carries new file content; host_ssh_file_append refuses content with
// a line equal to it.
constexpr std::string_view kHereEnd = "CLOUD_EOF";
constexpr std::string_view kGitKeyFile = "id_ed25519_ondrel";
// GitHub's public host; its web pages live at the same name.
constexpr std::string_view kGitHubHost = "github.com";

std::string sq(std::string_view s) { return process::shell_quote(s); }

bool has_text(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Storing, reading and forgetting a scan must use the same key, so all three build it here: alias
// "web1" and host "github.com" give "web1:github.com".
std::string git_scan_key(const std::string& alias, const GitUrl& url) { return alias + ":" + url.host; }

// The last six lines of the trimmed text, in order.
std::string last_lines(std::string_view text, size_t n) {
  auto lines = lines_of(text::trim(text));
  // With 8 lines and n = 6 this starts at index 2. The comparison comes first because the
  // subtraction is unsigned and would wrap for a shorter text.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Json GitCheck::to_json() const { return write_record(*this); }

// For text that ends up as a program's argument: a leading "-" could be taken for an option, and
// blanks or control characters could break up the line.
bool plain_arg_ok(std::string_view s) {
  return !s.empty() && s.size() <= 512 && s.front() != '-' && !text::has_space_or_control(s);
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    // The user information ends at the first "@" before any "/", blank or end.
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '@' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    out.append(text.substr(i, start - i));
    if (end < text.size() && text[end] == '@') {
      std::string_view info = text.substr(start, end - start);
      size_t colon = info.find(':');
      if (colon != std::string_view::npos) {
        out.append(info.substr(0, colon)).append(":***");
      } else {
        out.append(info);
      }
      // Continues at the "@" itself, which is then copied with the text that follows.
      i = end;
    } else {
      i = start;
    }
  }
  // Copies what follows the last "://", or the whole text when there is none.
  out.append(text.substr(i));
  return out;
}

// The branches are tried in order and the first match decides, since git often prints ssh's reason
// together with a general sentence of its own. A URL that does not parse leaves the host and
// scheme empty, but the error text is still classified.
GitCheck classify_git_error(const std::string& url, int32_t exit_code, const std::string& error_text) {
  GitCheck c;
  c.url = url;
  auto read = read_git_url(url);
  c.host = read ? read->host : "";
  const std::string scheme = read ? read->scheme : "";
  const std::string& h = c.host;
  std::string low = text::ascii_lower(error_text);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has_text(low, w); });
  };
  // The exit code decides alone here: warnings printed by a command that worked do not turn it
  // into a failure.
  if (exit_code == 0) {
    c.state = "ok";
    c.say = "Reachable with the host's key.";
  } else if (any({"host key verification failed", "no matching host key", "is known for"})) {
    c.state = "hostkey";
    c.say = "The host has never seen " + h + ". Check its fingerprint once.";
  } else if (any({"could not read username", "terminal prompts disabled"}) ||
             (scheme == "https" && has_text(low, "authentication failed"))) {
    // "Authentication failed" counts only for an https URL; the prompt messages count for any
    // scheme, as they show git asking for a user name.
    c.state = "https_auth";
    c.say = "An https URL needs a password. Use the SSH URL of the repository instead, so the host's key works.";
  } else if (any({"permission denied", "publickey"})) {
    c.state = "auth";
    c.say = h + " does not know the host's key yet. Add it below.";
  } else if (any({"not found", "does not appear to be a git repository", "does not exist"})) {
    c.state = "notfound";
    c.say =
        h +
        " has no such repository \u2014 or hides it from this key. A deploy key of this repository makes it visible.";
  } else if (any({"could not resolve", "name or service not known"})) {
    c.state = "dns";
    c.say = "The host cannot find " + h +
            ". It may be a name only this computer knows (an alias in its ~/.ssh/config).";
  } else if (any({"timed out", "connection refused", "no route"}) || exit_code == 124) {
    // 124 is the code the `timeout` command gives when it had to end git, which may leave no error
    // text to match.
    c.state = "network";
    c.say = h + " is not reachable from the host.";
  } else {
    // With no known phrase, the last line of the output becomes the sentence.
    c.state = "other";
    auto lines = lines_of(error_text);
    c.say = lines.empty() ? "git could not reach the repository." : trimmed(lines.back());
  }
  c.detail = last_lines(error_text, 6);
  // The answer is filed under the URL as it was passed in; git's own words
  // never show a password or token it echoed.
  c.say = redact_url_credentials(c.say);
  c.detail = redact_url_credentials(c.detail);
  return c;
}

// Order is kept, and URLs that do not pass are left out without using up the limit. The position
// in the returned list is the number in the "@@r" marker, so the script and the reader of its
// output must work from the same list.
std::vector<std::string> testable_git_urls(const std::vector<std::string>& urls) {
  std::vector<std::string> kept;
  for (const auto& u : urls)
    if (plain_arg_ok(u) && kept.size() < kMaxTestedUrls) kept.push_back(u);
  return kept;
}

// git's exit status is taken before the marker line is printed: after the
// echo, "$?" would be the echo's own 0 and every failure would read as ok.
std::string git_remote_test_script(const std::vector<std::string>& kept) {
  // One temporary file serves all URLs: each git run overwrites it, and its content is printed
  // before the next run starts.
  std::string s = "e=$(mktemp)\n";
  // Each URL prints its marker, the exit code on a line of its own, then git's error text, for
  // example "@@r0", "128", "Permission denied (publickey).". The prompt settings make git and ssh
  // fail instead of waiting for input, and timeout stops a run at 25 s.
  for (size_t n = 0; n < kept.size(); ++n)
    s += "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
         "ConnectTimeout=10' timeout 25 git ls-remote --heads -- " +
         sq(kept[n]) + " >/dev/null 2>\"$e\"; c=$?; echo \"@@r" + std::to_string(n) + "\"; echo $c; cat \"$e\"\n";
  s += "rm -f \"$e\"\n";
  return s;
}

std::expected<std::vector<GitCheck>, std::string> host_git_remote_test(const std::string& alias,
                                                                       const std::vector<std::string>& urls) {
  auto kept = testable_git_urls(urls);
  // Leaves room above the 25 s that the script allows each URL: three URLs get 100 s against 75 s
  // of git time. The max keeps 40 s for an empty list.
  auto limit = std::chrono::seconds(30 * std::max<size_t>(kept.size(), 1) + 10);
  auto run = TRY(sentence_only(run_host_bash(alias, git_remote_test_script(kept), limit)));
  // ssh uses 255 for its own failures. With no output at all the script never got to a marker, so
  // this is reported as a connection error and not as a result for each URL.
  if (run.exit_code == 255 && run.out.empty()) return std::unexpected(explain_ssh_error(alias, run.err));
  auto marks = parse_marker_lines(run.out);
  std::vector<GitCheck> checks;
  for (size_t n = 0; n < kept.size(); ++n) {
    auto it = marks.find("r" + std::to_string(n));
    std::string value = it == marks.end() ? std::string() : it->second;
    auto lines = lines_of(value);
    // A missing marker, an empty block or an unreadable number counts as a failure, so a script
    // that was cut off never reads as "ok".
    int32_t code = 1;
    if (!lines.empty()) {
      std::string first = trimmed(lines[0]);
      int32_t v = 0;
      auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
      // The whole line must be a number: "128" is taken, "12x" leaves the code at 1.
      if (ec == std::errc() && p == first.data() + first.size() && !first.empty()) code = v;
    }
    std::string err;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (i > 1) err += '\n';
      err += lines[i];
    }
    checks.push_back(classify_git_error(kept[n], code, err));
  }
  return checks;
}

std::string git_scan_script(const std::string& host, const std::string& port) {
  // The host's own ssh configuration turns an alias into the real name, which is then the name
  // scanned. A port from the URL wins, then the configured one, then 22. Each key is written to a
  // file by itself so that its fingerprint stays paired with its line. Blank and "#" lines are
  // skipped without raising the counter, which keeps the marker numbers free of gaps.
  return "h=" + sq(host) + "; p=" + sq(port) +
         "\n"
         "hn=$(ssh -G \"$h\" 2>/dev/null | awk '$1==\"hostname\"{print $2}'); [ -n \"$hn\" ] || hn=\"$h\"\n"
         "[ -n \"$p\" ] || p=$(ssh -G \"$h\" 2>/dev/null | awk '$1==\"port\"{print $2}'); [ -n \"$p\" ] || p=22\n"
         "t=$(mktemp -d); trap 'rm -rf \"$t\"' EXIT\n"
         "ssh-keyscan -T 8 -p \"$p\" -t ed25519,ecdsa,rsa \"$hn\" > \"$t/all\" 2>/dev/null\n"
         "i=0; while IFS= read -r l; do case \"$l\" in ''|'#'*) continue;; esac; printf '%s\\n' \"$l\" > \"$t/one\"; "
         "echo \"@@line$i\"; printf '%s\\n' \"$l\"; echo \"@@fp$i\"; ssh-keygen -lf \"$t/one\" 2>/dev/null; "
         "i=$((i+1)); done < \"$t/all\"\n";
}

std::expected<std::vector<ScannedKey>, std::string> scan_git_server_keys(const std::string& alias,
                                                                         const std::string& url) {
  auto read = read_git_url(url);
  if (!read) return std::unexpected(std::string("Not a git URL the app knows."));
  // An empty port leaves the choice to the script.
  std::string port = read->port ? std::to_string(*read->port) : "";
  auto run = TRY(sentence_only(run_host_bash(alias, git_scan_script(read->host, port), 40s)));
  auto marks = parse_marker_lines(run.out);
  std::vector<ScannedKey> keys;
  for (size_t n = 0; n < kMaxScannedKeys; ++n) {
    auto line = marks.find("line" + std::to_string(n));
    // The script numbers its keys without gaps, so the first missing number is the end of the
    // list.
    if (line == marks.end()) break;
    std::string key_line = trimmed(line->second);
    // Just one known_hosts line may come from an entry; a value that spans several lines is
    // skipped.
    if (key_line.empty() || key_line.find('\n') != std::string::npos) continue;
    auto fp = marks.find("fp" + std::to_string(n));
    auto got = read_keygen_fingerprint(fp == marks.end() ? std::string_view{} : std::string_view(fp->second));
    // A key without a readable fingerprint is left out, since trust_git_server_key selects by
    // fingerprint.
    if (!got) continue;
    keys.push_back(ScannedKey{key_line, got->second, got->first, forge_for_key(read->host, got->first)});
  }
  if (keys.empty()) return std::unexpected(read->host + " did not show its host key to the host.");
  // This stored list is what trust_git_server_key picks from. A scan that found nothing returns
  // earlier and leaves an older stored one in place.
  store_host_key_scan(git_scan_key(alias, *read), keys);
  return keys;
}

// Builds the script and runs nothing. `name` is placed in the script without quoting; the callers
// here pass the fixed names "known_hosts" and "config".
std::expected<std::string, std::string> host_ssh_file_append(std::string_view name, std::string_view content) {
  // A line equal to the end marker would end the here-document early and
  // run the rest of the content as shell.
  for (auto line : lines_of(content))
    if (line == kHereEnd)
      return std::unexpected(std::string("That text cannot be written: one of its lines is ") + std::string(kHereEnd) +
                             ".");
  const std::string n(name);
  std::string s;
  s += "mkdir -p \"$HOME/.ssh\"; chmod 700 \"$HOME/.ssh\"; f=\"$HOME/.ssh/" + n + "\"\n";
  // Follows symbolic links, at most 16, so that the final rename replaces the real file and leaves
  // the link standing. A relative link target is resolved against the folder of the link.
  s += "n=0; while [ -L \"$f\" ] && [ $n -lt 16 ]; do t=$(readlink \"$f\"); case \"$t\" in /*) f=\"$t\";; *) "
       "f=\"$(dirname \"$f\")/$t\";; esac; n=$((n+1)); done\n";
  s += "existed=0; b=\n";
  // The time in the name has whole seconds, so a second backup within the same second gets "-2",
  // then "-3". host_git_config_write uses `existed`, `b` and `f` after this script, so these names
  // must stay.
  s += "if [ -f \"$f\" ]; then existed=1; b=\"$f.cloud-bak-$(date +%s)\"; i=2; while [ -e \"$b\" ]; do "
       "b=\"$f.cloud-bak-$(date +%s)-$i\"; i=$((i+1)); done\n";
  // Stops before anything is written: without a backup the file is not touched.
  s += "cp -p \"$f\" \"$b\" || { echo \"@@fail No backup of ~/.ssh/" + n +
       " could be made; nothing was changed.\"; exit 7; }; fi\n";
  // The shell drops a trailing newline from $(tail -c1), so the test is non-empty just when the
  // old file lacks one, and the echo keeps the new text off its last line. The quoted end marker
  // stops the shell from expanding anything in the content.
  s += "{ if [ -s \"$f\" ]; then cat \"$f\"; [ -n \"$(tail -c1 \"$f\")\" ] && echo; fi; cat <<'" +
       std::string(kHereEnd) + "'\n";
  s += std::string(content);
  // The end marker must stand on a line of its own to be recognised.
  if (!content.ends_with('\n')) s += '\n';
  s += std::string(kHereEnd) + "\n";
  // The new file is completed beside the old one and then renamed over it, so a reader sees either
  // the old content or the new. "@@written" is printed only after the rename worked.
  s += "} > \"$f.cloud-tmp\" && chmod 600 \"$f.cloud-tmp\" && mv -f \"$f.cloud-tmp\" \"$f\" && echo @@written\n";
  return s;
}

std::expected<void, std::string> trust_git_server_key(const std::string& alias, const std::string& url,
                                                      const std::string& fingerprint) {
  auto read = read_git_url(url);
  if (!read) return std::unexpected(std::string("Not a git URL the app knows."));
  auto stored = stored_host_key_scan(git_scan_key(alias, *read));
  if (!stored) return std::unexpected(std::string("Scan the host key first."));
  // The line comes from the stored scan and not from a new one, so what is written is a key that
  // was found before this call.
  auto line = TRY(pick_scanned_key(*stored, fingerprint));
  auto script = TRY(host_ssh_file_append("known_hosts", line));
  auto run = TRY(sentence_only(run_host_bash(alias, script, 15s)));
  if (!parse_marker_lines(run.out).contains("written"))
    return std::unexpected("The key could not be written on the host (" + run.err + ")");
  // Dropped only after the write succeeded, so a failed attempt can be repeated without another
  // scan.
  forget_host_key_scan(git_scan_key(alias, *read));
  return {};
}

std::expected<std::string, std::string> host_git_key_lines(const std::vector<std::string>& hosts) {
  std::set<std::string> given(hosts.begin(), hosts.end());
  std::set<std::string> kept;
  for (const auto& h : given)
    if (host_name_ok(h)) kept.insert(h);
  // All or nothing: one unusable name makes the sets differ in size and refuses the whole list.
  // Repeats are gone before the comparison, so they do no harm, and the names come out sorted.
  if (kept.empty() || kept.size() != given.size())
    return std::unexpected(std::string("A git server name is not usable."));
  std::string names;
  for (const auto& h : kept) names += (names.empty() ? "" : " ") + h;
  return "# Added by Ondrel: the key git uses on this host without prompts\nHost " + names +
         "\n    IdentityFile ~/.ssh/" + std::string(kGitKeyFile) + "\n";
}

std::expected<void, std::string> host_git_config_write(const std::string& alias,
                                                       const std::vector<std::string>& hosts) {
  auto block = TRY(host_git_key_lines(hosts));
  // The trailing newline is cut here and the append script puts one back.
  auto script = TRY(host_ssh_file_append("config", text::trim_end(block)));
  std::string s = script;
  // The test lines run on the changed file. If `bad` is non-empty afterwards the change is taken
  // back: the backup is copied and renamed into place, or the file is removed when there was none
  // before.
  s += "bad=\n";
  s += ssh_identity_test_lines(kGitKeyFile, hosts);
  s += "if [ -n \"$bad\" ]; then if [ \"$existed\" = 1 ] && [ -n \"$b\" ]; then cp -p \"$b\" \"$f.cloud-tmp\" && mv -f "
       "\"$f.cloud-tmp\" \"$f\"; else rm -f \"$f\"; fi; echo \"@@bad $bad\"; fi\n";
  auto run = TRY(sentence_only(run_host_bash(alias, s, 20s)));
  std::string out = text::utf8_lossy(run.out);
  // Looked for before "written", because a change that was taken back has already printed
  // "@@written".
  for (auto line : lines_of(out))
    if (line.starts_with("@@bad "))
      return std::unexpected("An earlier block of the host's ~/.ssh/config overrides the key for " +
                             trimmed(line.substr(6)) + "; nothing was kept.");
  if (parse_marker_lines(out).contains("written")) return {};
  return std::unexpected("The host's ~/.ssh/config could not be written (" + run.err + ")");
}

std::expected<std::string, std::string> key_page_address(std::string_view url, std::string_view kind) {
  const std::string refused = "The app knows the key pages of GitHub and GitLab only.";
  auto read = read_git_url(url);
  if (!read) return std::unexpected(refused);
  // A view into read->host, so `read` must stay alive while `web` is used. The loop below turns
  // "ssh.github.com" into "github.com".
  std::string_view web = read->host;
  while (web.starts_with("ssh.")) web.remove_prefix(4);
  bool plain = !read->path.empty();
  size_t start = 0;
  // The path goes into a web address, so each part must be non-empty, not "..", and made of
  // letters, digits, ".", "-" or "_". "team/app" passes and "team//app" does not. The "<=" lets a
  // trailing slash produce an empty last part, which fails as well.
  while (plain && start <= read->path.size()) {
    size_t slash = read->path.find('/', start);
    if (slash == std::string::npos) slash = read->path.size();
    std::string_view part = std::string_view(read->path).substr(start, slash - start);
    plain = !part.empty() && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
      return text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    });
    start = slash + 1;
  }
  // A deploy key page needs the repository path; with another kind or a path that did not pass,
  // the account's key page is returned instead.
  const bool deploy = kind == "deploy" && plain;
  if (web == kGitHubHost) {
    std::string base = "https://" + std::string(kGitHubHost);
    return deploy ? base + "/" + read->path + "/settings/keys/new" : base + "/settings/ssh/new";
  }
  // A GitLab server is recognised by its name, and the address keeps that name, so a separate
  // installation leads to its own pages.
  if (web.find("gitlab") != std::string_view::npos) {
    std::string base = "https://" + std::string(web);
    return deploy ? base + "/" + read->path + "/-/settings/repository#js-deploy-keys-settings"
                  : base + "/-/user_settings/ssh_keys";
  }
  return std::unexpected(refused);
}

std::expected<void, std::string> setup_key_page_run(std::string_view url, std::string_view kind) {
  auto address = TRY(key_page_address(url, kind));
  // The address is passed as a single argument without a shell. Success means that xdg-open was
  // started; it is detached, so its own result is not known here.
  auto child = TRY(sentence_only(process::spawn(process::Command::argv("xdg-open", {address}), process::Stdio::Null,
                                                process::Stdio::Null, process::Stdio::Null)));
  child.detach();
  return {};
}

}  // namespace ondrel

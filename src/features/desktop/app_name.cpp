/*
 * Finds out who runs the application and which folders it uses, and gathers both into a WsInfo.
 * The login is settled first, from the environment or a program, because it is the key for finding
 * the passwd entry that holds the full name. The text helpers clean what programs and files give.
 * ws_info_of takes the finished identity as an argument, so the lookup that may wait on programs
 * is done before it is called.
 */
#include "features/desktop/app_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "app_api/app_state.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/program.hpp"

namespace ondrel {

namespace fs = std::filesystem;

// A leading "-" could be read as an option by a program given the login, and ":" separates the
// fields of a passwd line.
bool usable_login(std::string_view login) {
  return !login.empty() && login.front() != '-' && !text::has_space_or_control(login) &&
         login.find(':') == std::string_view::npos;
}

std::optional<std::string> collapse_blanks(std::string_view text) {
  std::string out, word;
  size_t i = 0;
  // Puts a blank only between two words, so blanks at either end vanish: "  Ann   Lee " gives "Ann
  // Lee". It runs once more after the loop for a last word with no blank behind it.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (i < text.size()) {
    size_t from = i;
    char32_t c = text::next_code_point(text, i);
    if (text::is_unicode_space(c)) flush();
    else word.append(text.substr(from, i - from));
  }
  flush();
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> first_line_blanks_collapsed(std::string_view bytes) {
  std::string text = process::utf8_lossy(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return collapse_blanks(line);
}

std::optional<std::string> full_name_from_passwd(std::string_view entry) {
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.remove_suffix(1);
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Empty fields are kept, since the count and the positions matter: "ann:x:1:1::/h:/bin/sh" has
  // seven fields, the fifth empty, and so gives no name.
  for (;;) {
    size_t end = entry.find(':', start);
    fields.push_back(entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < 7) return std::nullopt;
  std::string_view gecos = fields[4].substr(0, fields[4].find(','));
  // The login with its first character upper-cased by the Unicode rules
  // (which may make it more than one character).
  const std::string cap = text::unicode_upper_first(fields[0]);
  // With login "ann", the fifth field "& Lee,Room 4" is cut to "& Lee" and becomes "Ann Lee".
  std::string name;
  for (char c : gecos) {
    if (c == '&') name += cap;
    else name += c;
  }
  return collapse_blanks(name);
}

namespace {

bool regular_file(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Compares the whole first field, so "ann" does not match a line for "anna". One invalid UTF-8
// sequence anywhere in the file gives no entry at all.
std::optional<std::string> passwd_entry(const std::string& login) {
  auto passwd = read_file("/etc/passwd");
  if (!passwd || !text::is_valid_utf8(*passwd)) return std::nullopt;
  size_t start = 0;
  while (start < passwd->size()) {
    size_t end = passwd->find('\n', start);
    if (end == std::string::npos) end = passwd->size();
    std::string_view line(passwd->data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.substr(0, line.find(':')) == login) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

UserIdentity user_identity() {
  using namespace std::chrono;
  // Time spent on `id` is taken from what `getent` may use. Past the deadline run_line starts
  // nothing more, but the passwd file can still be read.
  const auto deadline = steady_clock::now() + milliseconds(1500);
  // No thread for a child's output abandons the whole lookup: no login and
  // no full name rather than a half answer.
  bool no_thread = false;
  auto run_line = [&](const char* program, std::vector<std::string> args) -> std::optional<std::string> {
    if (!regular_file(program) || steady_clock::now() >= deadline) return std::nullopt;
    // The clock may pass the deadline after the check above, so the time left is held to at least
    // 1 ms.
    auto left = std::max(milliseconds(1), duration_cast<milliseconds>(deadline - steady_clock::now()));
    auto r = process::run(process::Command::argv(program, std::move(args)),
                          {.capture_stderr = false,
                           .time_limit = left,
                           // The output may follow the exit: wait for it until
                           // the deadline, and at least 10 ms from the exit.
                           .drain_after_exit = left,
                           .drain_at_least = milliseconds(10)});
    if (!r && r.error().sentence == process::kNoThread) no_thread = true;
    // Output that did not reach its end in time is no answer.
    if (!r || !r->success() || r->cut) return std::nullopt;
    return first_line_blanks_collapsed(r->out);
  };

  UserIdentity who;
  // USER goes before LOGNAME, but a value that is not a usable login does not end the search.
  for (const char* var : {"USER", "LOGNAME"}) {
    if (auto v = text::env_text(var)) {
      std::string t(text::trim(*v));
      if (usable_login(t)) {
        who.login = t;
        break;
      }
    }
  }
  if (who.login.empty())
    if (auto id = run_line("/usr/bin/id", {"-un"}); id && usable_login(*id)) who.login = *id;
  if (no_thread) return {};
  if (who.login.empty()) return who;

  std::optional<std::string> entry;
  const char* getent = regular_file("/usr/bin/getent") ? "/usr/bin/getent"
                       : regular_file("/bin/getent")   ? "/bin/getent"
                                                       : nullptr;
  if (getent) entry = run_line(getent, {"passwd", "--", who.login});
  if (no_thread) return {};
  // Reached when there is no `getent`, or when it failed, ran late or printed no word.
  if (!entry) entry = passwd_entry(who.login);
  if (entry) who.full_name = full_name_from_passwd(*entry);
  return who;
}

std::string app_shell_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "shell";
  struct stat st{};
  // lstat looks at the entry itself, so a link is told from a folder. A link whose target is gone
  // is found here, not created anew, and ends at the home folder.
  if (::lstat(dir.c_str(), &st) != 0) return create_private_dir(dir) ? dir.string() : home_dir_or_root();
  // A folder already there keeps its mode; one of another account is not
  // handed out as a terminal's folder. A link is taken as it is.
  if (S_ISLNK(st.st_mode)) return fs::is_directory(dir) ? dir.string() : home_dir_or_root();
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return dir.string();
  return home_dir_or_root();
}

// Paths become UTF-8 text with invalid bytes replaced, so such a text can differ from the path on
// disk. The call is not a pure read: app_shell_dir may create the shell folder.
WsInfo ws_info_of(const AppState& state, const UserIdentity& who) {
  WsInfo w;
  w.hook_port = state.hook_port;
  w.settings_path = process::utf8_lossy(state.settings_path.string());
  w.home = home_dir_or_root();
  // Read on the caller's task: the login shell is not waited for here.
  w.data_dir = process::utf8_lossy(ondrel_data_dir(known_login_env_var).string());
  w.queen_dir = process::utf8_lossy(state.queen_dir.string());
  w.shell_dir = process::utf8_lossy(app_shell_dir(state.data_dir));
  w.login = who.login;
  w.full_name = who.full_name;
  return w;
}

Json ws_info_json(const AppState& state, const UserIdentity& who) { return write_record(ws_info_of(state, who)); }

}  // namespace ondrel

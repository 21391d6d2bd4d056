#include "features/desktop/app_name.hpp"

#include "features/companion/client/data_dir.hpp"

#include <sys/stat.h>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

bool usable_login(std::string_view login) {
  return !login.empty() && login.front() != '-' && !text::has_space_or_control(login) &&
         login.find(':') == std::string_view::npos;
}

std::optional<std::string> full_name_from_passwd(std::string_view entry, std::string_view login) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t end = entry.find(':', start);
    fields.push_back(entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < 7) return std::nullopt;
  std::string_view gecos = fields[4].substr(0, fields[4].find(','));
  std::string cap(login);
  if (!cap.empty() && cap[0] >= 'a' && cap[0] <= 'z') cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
  std::string name;
  for (char c : gecos) {
    if (c == '&') name += cap;
    else name += c;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

UserIdentity user_identity() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(1500);
  auto left = [&] { return std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now())); };
  auto run_line = [&](const std::string& program, std::vector<std::string> args) -> std::optional<std::string> {
    auto r = process::run(process::Command::argv(program, std::move(args)),
                          {.capture_stderr = false, .time_limit = left(), .drain_after_exit = milliseconds(200)});
    if (!r || !r->success()) return std::nullopt;
    return process::utf8_lossy(r->out);
  };

  UserIdentity who;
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
    if (auto id = run_line("/usr/bin/id", {"-un"})) {
      std::string t(text::trim(*id));
      if (usable_login(t)) who.login = t;
    }
  if (who.login.empty()) return who;

  std::optional<std::string> entry;
  struct stat st{};
  const char* getent = ::stat("/usr/bin/getent", &st) == 0 ? "/usr/bin/getent"
                       : ::stat("/bin/getent", &st) == 0   ? "/bin/getent"
                                                           : nullptr;
  if (getent) {
    if (auto out = run_line(getent, {"passwd", "--", who.login})) entry = out->substr(0, out->find('\n'));
  } else if (auto passwd = read_file("/etc/passwd")) {
    size_t start = 0;
    while (start < passwd->size() && !entry) {
      size_t end = passwd->find('\n', start);
      if (end == std::string::npos) end = passwd->size();
      std::string_view line(passwd->data() + start, end - start);
      if (line.substr(0, line.find(':')) == who.login) entry = std::string(line);
      start = end + 1;
    }
  }
  if (entry) who.full_name = full_name_from_passwd(*entry, who.login);
  return who;
}

std::string app_shell_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "shell";
  if (create_private_dir(dir)) return dir.string();
  return home_dir_or_root();
}

namespace {

}  // namespace

Json ws_info_json(const AppState& state, const UserIdentity& who) {
  Json j = Json::object();
  j["hook_port"] = state.hook_port;
  j["settings_path"] = process::utf8_lossy(state.settings_path.string());
  j["home"] = home_dir_or_root();
  auto companion = ondrel_data_dir();
  j["data_dir"] = companion ? Json(process::utf8_lossy(companion->string())) : Json(nullptr);
  j["queen_dir"] = process::utf8_lossy(state.queen_dir.string());
  j["shell_dir"] = process::utf8_lossy(app_shell_dir(state.data_dir));
  j["login"] = who.login;
  j["full_name"] = who.full_name ? Json(*who.full_name) : Json(nullptr);
  return j;
}

}  // namespace ondrel

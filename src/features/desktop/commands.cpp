// Commands of the desktop: the platform and the person, restarting, this
// computer's names, opening links and folders, and
// which resting sessions are quiet.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/login_shells.hpp"
#include "base/places.hpp"
#include "features/desktop/app_name.hpp"
#include "features/desktop/computer_name.hpp"
#include "features/desktop/open_links.hpp"
#include "features/desktop/platform_info.hpp"
#include "features/desktop/quiet.hpp"
#include "features/desktop/view_link.hpp"

namespace ondrel {

namespace {

void register_platform_commands(Dispatcher& d) {
  d.async("platform_info", {}, []() -> std::expected<PlatformInfo, Failure> {
    // A lookup that throws still gets an answer: the platform record built from an empty shell
    // name and an empty list of shells.
    try {
      return Runtime::global().block_on([] { return platform_info(shell_info(user_shell()), list_shells()); });
    } catch (...) {
      return platform_info(shell_info(""), {});
    }
  });
}

void register_app_info_commands(Dispatcher& d) {
  d.async("ws_info", {}, [](AppState& s) -> std::expected<WsInfo, Failure> {
    // Declared outside the try so that a failed lookup leaves an empty login and no full name,
    // while the folders and the port are still answered.
    UserIdentity who;
    try {
      who = Runtime::global().block_on([] { return user_identity(); });
    } catch (...) {
    }
    return ws_info_of(s, who);
  });
}

void register_computer_name_commands(Dispatcher& d) {
  d.async("computer_name", {}, []() -> std::expected<ComputerName, Failure> {
    // The lookup runs once and later calls get a copy of the kept record. Callers that arrive
    // during it wait in call_once, and nothing writes `kept` afterwards, so the copy needs no
    // lock. If the lookup throws, the flag stays unset: this call answers an empty record and the
    // next one tries again.
    static std::once_flag once;
    static ComputerName kept;
    try {
      return Runtime::global().block_on([] {
        std::call_once(once, [] { kept = look_up_computer_name(); });
        return kept;
      });
    } catch (...) {
      return ComputerName{};
    }
  });
}

void register_open_link_commands(Dispatcher& d) {
  // Makes a command's answer from an opening: null when it went well, otherwise the error that TRY
  // hands back.
  auto answer = [](const Opened& o) -> NullAnswer {
    TRY(o);
    return nullptr;
  };
  // This command and open_view_link each test the link with a check of their own before anything
  // is started, so a change to one list does not widen the other.
  d.sync("open_url", {"url"}, [answer](std::string url) -> NullAnswer {
    if (!open_url_allowed(url)) return std::unexpected(std::string("This link can't be opened from the app."));
    return answer(xdg_open_path(url));
  });
  d.sync("open_view_link", {"url"}, [answer](std::string url) -> NullAnswer {
    if (!view_link_allowed(url)) return std::unexpected(std::string("This link can't be opened from a tool's view."));
    return answer(spawn_xdg_open(process::Command::argv("xdg-open", {url})));
  });
  d.async("open_link", {"target", "cwd", "reveal", "host"},
          [answer](AppState& s, std::string target, std::string cwd, bool reveal,
                   std::optional<std::string> host) -> NullAnswer {
            // The host argument is settled first, so a bad one is answered before any file work
            // begins. The work may capture the arguments by reference because block_on returns its
            // result while they are still alive.
            auto place = TRY(normalize_host_arg(host));
            return answer(Runtime::global().block_on(
                [&] { return open_link_work(*s.host_files, s.data_dir, target, cwd, reveal, place); }));
          });
  // A NUL in a path is told as a path that is not there.
  d.sync("reveal", {"path"}, [answer](std::string path) -> NullAnswer { return answer(reveal_folder(path)); });
}

void register_quiet_commands(Dispatcher& d) {
  using Answer = std::expected<std::vector<std::string>, Failure>;
  d.async("quiet_sessions", {"sessions"}, [](AppState& s, std::vector<QuietItem> sessions) -> Answer {
    auto live = list_session_ids(*s.terminals.sessions);
    // The whole listing is read: a session past a cut would be judged on a
    // partial table.
    return Runtime::global().block_on_or(
        [&]() -> Answer {
          std::vector<PsRecord> records;
          // The "=" after each column name leaves the heading out, so the lines hold processes
          // alone. If the program cannot be run, `records` stays empty and quiet_ids is given no
          // processes.
          if (auto r = process::run(process::Command::argv("/bin/ps", {"-axo", "pid=,ppid=,etime="}),
                                    {.capture_stderr = false, .output_cap = SIZE_MAX})) {
            std::string text = process::utf8_lossy(r->out);
            size_t start = 0;
            // The last line counts even without a line end, and a line that does not parse is
            // skipped without ending the loop.
            while (start < text.size()) {
              size_t end = text.find('\n', start);
              if (end == std::string::npos) end = text.size();
              if (auto rec = parse_process_age_line(std::string_view(text).substr(start, end - start)))
                records.push_back(*rec);
              start = end + 1;
            }
          }
          return quiet_ids(sessions, live, records);
        },
        [](std::string why) -> Answer { return std::unexpected(Failure(std::move(why))); });
  });
}

}  // namespace

namespace desktop {

// The helpers share no state, so their order has no effect.
void register_commands(Dispatcher& d) {
  register_platform_commands(d);
  register_computer_name_commands(d);
  register_app_info_commands(d);
  register_quiet_commands(d);
  register_open_link_commands(d);
}

}  // namespace desktop

}  // namespace ondrel

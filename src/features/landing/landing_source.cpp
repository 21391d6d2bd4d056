/*
 * Each read picks a source afresh, a saved team address first and this computer's status file
 * second, then turns the file or curl's output into a snapshot or a failure. The result becomes
 * the kept answer and the kept snapshot, each behind its own mutex, which other threads copy out
 * without starting a read. The poller loop repeats this, compares the answer as JSON with the last
 * one it emitted, and sets its next delay from how the read went. Saving a new address rewrites
 * the settings file and then wakes the loop, so the change is picked up from disk.
 */
#include "features/landing/landing_source.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "app_api/app_handle.hpp"
#include "base/curl_config.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/message_view.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel::landing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLocalStale = "Landing on this computer has not reported for over a day.";
constexpr const char* kTeamStale = "Your team's Landing has not reported for over a day.";
constexpr const char* kUnreachable = "Could not reach your team's Ondrel for Landing.";
constexpr int64_t kDayMicros = 86400000000LL;

// Guards g_answer, which stays empty until the first read finishes. It is a separate lock from
// g_snapshot_mu and the two are never held together here.
std::mutex g_answer_mu;
std::optional<StatusAnswer> g_answer;
std::mutex g_snapshot_mu;
// Replaced whole and never edited, so a reader that took the pointer keeps a consistent snapshot
// while a later read swaps in another. Null after a read that failed or found no source.
std::shared_ptr<const Snapshot> g_snapshot;
// Set by wake_landing_poller and cleared by the poller's wait. Several wakes before the poller
// looks count as one.
std::atomic<bool> g_wake{false};
std::once_flag g_poller_once;

fs::path saved_path() { return app_data_dir() / "landing.json"; }

// The Unicode white space characters plus the control ranges: up to 0x20, and 0x7F to 0xA0, which
// takes in DEL, the C1 controls and the no-break space.
bool is_space_or_control_cp(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_loopback_http(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an "@" is user information, not the host: "localhost:1@elsewhere" would connect to
  // elsewhere although it begins with localhost.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, after;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
    // After the closing bracket only a port may follow, so "[::1]x" is refused.
    if (!after.empty() && after[0] != ':') return false;
    if (!text::iequals_ascii(host, "::1")) return false;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (!text::iequals_ascii(host, "localhost") && host != "127.0.0.1") return false;
  }
  if (after.empty()) return true;
  std::string_view port = after.substr(1);
  // Digits only, without a range check; an empty port, as in "localhost:", passes too.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Saved {
  std::optional<std::string> url, token_env;
};

// All or nothing: an unreadable file, invalid UTF-8, a repeated key or a value that is not a
// string drops the whole setting, so a bad token_env also loses a good url. A key that is absent
// just leaves its slot empty.
std::optional<Saved> read_saved() {
  auto bytes = read_file_bounded(saved_path(), 65536);
  if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::nullopt;
  bool repeats = false;
  auto parsed = json::parse(**bytes, &repeats);
  if (!parsed || repeats || !parsed->is_object()) return std::nullopt;
  Saved s;
  for (auto [key, slot] : {std::pair{"url", &s.url}, std::pair{"token_env", &s.token_env}}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return s;
}

int64_t now_micros_signed() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return us.count() < 0 ? 0 : us.count();
}

// A time that cannot be parsed counts as not old, as does one in the future or exactly a day back.
bool generated_long_ago(const Snapshot& snap) {
  auto at = parse_rfc3339_micros(snap.generated_at);
  return at && now_micros_signed() - *at > kDayMicros;
}

// A status older than a day fails with the code stale.
std::expected<Snapshot, Failure> read_local(const fs::path& path) {
  struct stat st{};
  // The size and age are checked before the file is opened, so an oversized or stale status costs
  // no read.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Landing has no status on this computer yet.");
  if (static_cast<uint64_t>(st.st_size) > kStatusCap)
    return std::unexpected("The Landing status is too large to read.");
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and the sum still comes out right: 10.2 s against 9.9 s
  // gives 1 s minus 700 ms, which is 300 ms.
  auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
             std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  if (age > std::chrono::seconds(86400)) return std::unexpected(Failure(ErrorCode::stale, kLocalStale));
  auto bytes = read_file(path, kStatusCap);
  // A file that grew past the cap since it was looked at is still too large,
  // not unreadable.
  if (!bytes && bytes.error() == EFBIG) return std::unexpected("The Landing status is too large to read.");
  if (!bytes || !text::is_valid_utf8(*bytes))
    return std::unexpected("Could not read the Landing status on this computer.");
  auto snap = parse_landing_status(*bytes);
  if (!snap) return snap;
  // The file's own time can be fresh while its content is old, for example after a copy, so the
  // time written inside is checked as well.
  if (generated_long_ago(*snap)) return std::unexpected(Failure(ErrorCode::stale, kLocalStale));
  return snap;
}

// Builds the text curl reads from standard input. The token travels here and not as an argument,
// which would show it in the process list. Address and header are quoted because each has to stay
// one value on its line.
std::string team_config(const TeamSource& team, const std::optional<std::string>& token) {
  std::string c;
  c += "url = " + curl_config_quote(team.url) + "\n";
  // Limits curl to the one scheme the address was accepted with.
  c += team.url.starts_with("http://") ? "proto = \"=http\"\n" : "proto = \"=https\"\n";
  c += "silent\nshow-error\nmax-time = 10\nmax-filesize = 1048576\n";
  c += "header = \"Accept: application/json\"\n";
  // Puts the HTTP status on a line of its own after the body, which is where split_http_code looks
  // for it.
  c += "write-out = \"\\n%{http_code}\"\n";
  if (token) c += "header = " + curl_config_quote("Authorization: Bearer " + *token) + "\n";
  return c;
}

std::expected<Snapshot, Failure> read_team(const TeamSource& team) {
  std::optional<std::string> token;
  // A variable that is unset or empty sends no Authorization header; the request still goes out,
  // and a 401 or 403 then gives the sign-in sentence.
  if (team.token_env && is_token_env_name(*team.token_env))
    if (auto v = text::env_text(team.token_env->c_str()); v && !v->empty()) token = *v;
  auto run = TRY(run_curl_config(team_config(team, token), kUnreachable));
  const std::string& out = run.out;
  auto [body, code] = split_http_code(text::utf8_lossy(out));
  // curl writes 000 when it got no HTTP response. That parses to 0 and ends in the default case,
  // like any status not listed.
  switch (code) {
    case 200: {
      auto snap = parse_landing_status(body);
      if (!snap) return snap;
      if (generated_long_ago(*snap)) return std::unexpected(Failure(ErrorCode::stale, kTeamStale));
      return snap;
    }
    case 401:
    case 403: return std::unexpected("Your team's Ondrel refused the Landing status: check the sign-in.");
    case 404: return std::unexpected("Your team's Ondrel has no Landing status yet.");
    default: return std::unexpected(kUnreachable);
  }
}

std::string claims_text(const std::vector<Claim>& claims) {
  Json out = Json::array();
  // A missing b is written as null so that the later values keep their places in the array.
  for (const auto& c : claims) out.push_back(Json{c.a, c.b ? Json(*c.b) : Json(nullptr), c.trunk, c.units});
  return json::dump(out);
}

std::string hotspots_text(const std::vector<Hotspot>& spots) {
  Json out = Json::array();
  for (const auto& h : spots)
    out.push_back(Json{h.unit, h.file, h.pattern ? Json(*h.pattern) : Json(nullptr),
                       h.writes ? Json(*h.writes) : Json(nullptr), h.whole});
  return json::dump(out);
}

// Covers project names, claims and hot spots only, so a task moving in the queue leaves the hint
// as it was. The order of projects counts.
std::string snapshot_hint(const Snapshot& snap) {
  std::string input;
  for (const auto& p : snap.projects) {
    input += p.name;
    input.push_back('\0');
    input += claims_text(p.claims);
    input.push_back('\0');
    input += hotspots_text(p.hotspots);
    // The byte 0xFF cannot occur in UTF-8 text, so it marks the end of a project without being
    // mistaken for part of one.
    input.push_back(static_cast<char>(0xFF));
  }
  // Sixteen hex digits, padded with zeros, and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13_zero(input)));
  return buf;
}

}  // namespace

void run_landing_poller(AppHandle& app, const std::function<bool()>& keep_going) {
  AppHandle* handle = &app;
  std::optional<Json> previous;
  // Starts from the answer already kept, if there is one, so an identical first read emits
  // nothing.
  if (auto kept = latest_status_answer()) previous = write_record(*kept);
  std::chrono::nanoseconds d = 5s;
  while (keep_going()) {
    auto [typed, cls] = fetch_landing_status();
    Json answer = write_record(typed);
    // Compared with what this loop last emitted, not with the kept answer, which
    // fetch_landing_status has already replaced by now.
    if (!previous || *previous != answer) {
      handle->emit(events::landing_status, answer);
      previous = std::move(answer);
    }
    d = next_delay(cls, d);
    auto until = std::chrono::steady_clock::now() + d;
    while (keep_going()) {
      // A wake that arrives during a read stays set until here, so another read follows at once
      // and sees whatever changed meanwhile.
      if (g_wake.exchange(false)) break;
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0ns) break;
      // Sleeps in slices of at most 250 ms, so a wake or a false keep_going is noticed without
      // waiting out a delay of up to two minutes.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 250ms));
    }
  }
}

namespace {

SourceView source_view(const LandingSource& s) {
  if (std::holds_alternative<LocalSource>(s)) return LocalSourceView{};
  if (auto* t = std::get_if<TeamSource>(&s)) return TeamSourceView{TeamWord::team, t->url, t->token_env};
  return NoSourceView{};
}

}  // namespace

std::expected<CurlRun, std::string> run_curl_config(std::string config, std::string_view unreachable) {
  // curl honours -q only as the first argument; it keeps the user's own curlrc from changing the
  // request.
  auto child = process::spawn(process::Command::argv("curl", {"-q", "--config", "-"}), process::Stdio::Pipe,
                              process::Stdio::Pipe, process::Stdio::Null);
  if (!child) return std::unexpected("Landing needs curl on this computer.");
  // The configuration goes in on its own thread so a curl that writes a
  // large answer before reading all of it cannot hold either side.
  std::thread feeder;
  try {
    feeder = std::thread([pipe = std::move(child->stdin_pipe()), cfg = std::move(config)]() mutable {
      (void)process::feed_stdin_checked(std::move(pipe), std::move(cfg));
    });
  } catch (const std::system_error&) {
    // No thread to spare: this read fails, the poller goes on.
    child->kill_group(SIGKILL);
    (void)child->wait_checked();
    return std::unexpected(std::string(unreachable));
  }
  // The whole output or nothing: a read that breaks off is no answer.
  CurlRun run;
  bool whole = true;
  {
    // Scoped so the pipe is closed before the join and the wait below. After a broken read, a curl
    // still writing then gets an error instead of blocking on a full pipe.
    UniqueFd out = std::move(child->stdout_pipe());
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0) run.out.append(buf, static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else {
        whole = n == 0;
        break;
      }
    }
  }
  // Needed on every path from here, since destroying a thread that is still joinable ends the
  // program.
  feeder.join();
  auto status = child->wait_checked();
  if (!whole || !status) return std::unexpected(std::string(unreachable));
  // A nonzero exit is not an error at this level; the caller gets the status along with the
  // output.
  run.status = *status;
  return run;
}

bool is_team_landing_url(std::string_view url) {
  if (url.size() > 2048) return false;
  for (size_t i = 0; i < url.size();)
    if (is_space_or_control_cp(text::next_code_point(url, i))) return false;
  if (url.starts_with("https://")) return url.size() > 8 && url[8] != '/';
  if (url.starts_with("http://")) return is_loopback_http(url.substr(7));
  return false;
}

bool is_token_env_name(std::string_view name) {
  constexpr std::string_view prefix = "ONDREL_LANDING_";
  // The prefix alone is refused. Requiring it means a saved setting cannot name an unrelated
  // variable, such as PATH, to be sent as the sign-in.
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::pair<std::string, uint16_t> split_http_code(std::string_view output) {
  // Splits at the last newline, so newlines inside the body stay: "{}\n200" gives "{}" and 200.
  // Without any newline the body is empty and all of the output is tried as the code.
  size_t nl = output.rfind('\n');
  std::string body = nl == std::string_view::npos ? std::string() : std::string(output.substr(0, nl));
  std::string_view code = text::trim(nl == std::string_view::npos ? output : output.substr(nl + 1));
  if (code.starts_with('+')) code.remove_prefix(1);
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // The number must fill the whole line and fit 16 bits: "20x" and "70000" both give 0.
  if (code.empty() || ec != std::errc() || end != code.data() + code.size()) value = 0;
  return {std::move(body), value};
}

LandingSource resolve_landing_source() {
  if (auto saved = read_saved(); saved && saved->url && is_team_landing_url(*saved->url)) {
    TeamSource t{*saved->url, std::nullopt};
    // A bad variable name drops only the sign-in; the team address is still used.
    if (saved->token_env && is_token_env_name(*saved->token_env)) t.token_env = saved->token_env;
    return t;
  }
  if (auto path = local_status_path()) return LocalSource{*path};
  return NoSource{};
}

// Repeated failures from 5 s wait 10, 20, 40, 80 and then 120 s. Unchanged reads from 5 s wait
// 7.5, 11.25 and so on up to 30 s. A change goes back to 5 s.
std::chrono::nanoseconds next_delay(ReadClass cls, std::chrono::nanoseconds d) {
  switch (cls) {
    case ReadClass::absent: return 60s;
    case ReadClass::failing:
      return std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(d, 2500ms) * 2, 120s);
    case ReadClass::unchanged:
      return std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(d, 5s) * 3 / 2, 30s);
    case ReadClass::changed: return 5s;
  }
  return 5s;
}

std::pair<StatusAnswer, ReadClass> fetch_landing_status() {
  LandingSource source = resolve_landing_source();
  StatusAnswer answer = StatusNone{};
  std::shared_ptr<const Snapshot> snap;
  if (!std::holds_alternative<NoSource>(source)) {
    bool local = std::holds_alternative<LocalSource>(source);
    auto read = local ? read_local(std::get<LocalSource>(source).path) : read_team(std::get<TeamSource>(source));
    const SourceWord name = local ? SourceWord::local : SourceWord::team;
    if (read) {
      // The hint and the shared copy are taken first, because the snapshot is moved into the
      // answer below.
      std::string hint = snapshot_hint(*read);
      snap = std::make_shared<const Snapshot>(*read);
      answer = StatusShown{.source = name, .status = std::move(*read), .hint = std::move(hint)};
    } else {
      bool stale = read.error().code == ErrorCode::stale;
      answer = StatusFailed{.source = name, .error = read.error().sentence, .stale = stale};
    }
  }
  {
    std::lock_guard lk(g_snapshot_mu);
    // Also runs when snap is null, so a failed read clears the earlier snapshot instead of leaving
    // old data on offer.
    g_snapshot = snap;
  }
  // The hotspot hints read the same status, in their own record.
  hotspot_hints::set_landing_snapshot(
      snap ? std::make_shared<const hotspot_hints::LandingSnapshot>(hints_snapshot(*snap)) : nullptr);
  ReadClass cls;
  std::lock_guard lk(g_answer_mu);
  if (std::holds_alternative<StatusNone>(answer)) {
    cls = ReadClass::absent;
  } else if (std::holds_alternative<StatusFailed>(answer)) {
    cls = ReadClass::failing;
  } else {
    // The lock is held from this comparison to the store below, so two reads at once cannot both
    // be judged against the same earlier answer.
    cls = g_answer && write_record(*g_answer) == write_record(answer) ? ReadClass::unchanged : ReadClass::changed;
  }
  g_answer = answer;
  return {std::move(answer), cls};
}

std::optional<StatusAnswer> latest_status_answer() {
  std::lock_guard lk(g_answer_mu);
  return g_answer;
}

std::shared_ptr<const Snapshot> latest_landing_snapshot() {
  std::lock_guard lk(g_snapshot_mu);
  return g_snapshot;
}

void start_landing_poller(AppHandle& app) {
  std::call_once(g_poller_once, [&app] {
    AppHandle* handle = &app;
    // This loop never ends by itself, so the app handle must stay valid for as long as the thread
    // runs.
    if (!start_named_thread("landing", [handle] { run_landing_poller(*handle, [] { return true; }); }))
      log_line("landing", "could not start the status poller");
  });
}

void wake_landing_poller() { g_wake.store(true); }

SourceView landing_source_record() { return source_view(resolve_landing_source()); }

Json landing_source_view() { return write_record(landing_source_record()); }

// Both values are checked before anything is written, so a refused address or name leaves the
// saved file as it was. With an empty address the token name is ignored.
std::expected<SourceView, std::string> save_landing_source_record(const std::optional<std::string>& url_arg,
                                                                  const std::optional<std::string>& token_arg) {
  std::string url(text::trim(url_arg.value_or("")));
  fs::path file = saved_path();
  if (url.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    // Clearing an address that was never saved succeeds.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("Could not clear the Landing address.");
  } else {
    if (!is_team_landing_url(url))
      return std::unexpected(
          "The team address must start with https:// (http:// only for this computer: localhost, 127.0.0.1 or "
          "[::1]).");
    std::string token(text::trim(token_arg.value_or("")));
    if (!token.empty() && !is_token_env_name(token))
      return std::unexpected(
          "The sign-in variable must start with ONDREL_LANDING_ and hold only A-Z, 0-9 and _ (for example "
          "ONDREL_LANDING_TOKEN).");
    Json saved{{"url", url}};
    if (!token.empty()) saved["token_env"] = token;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected("Could not save the Landing address.");
    // An address and a variable's name, no secret: an ordinary file.
    AtomicWriteOptions opts;
    opts.mode = 0666;
    if (!write_file_atomic(file, json::dump(saved, 2), opts))
      return std::unexpected("Could not save the Landing address.");
  }
  // Comes after the file is in place, so the woken read resolves the new source. The returned view
  // is resolved again too: after clearing it shows the local source if there is one.
  wake_landing_poller();
  return landing_source_record();
}

std::expected<Json, std::string> save_landing_source(const std::optional<std::string>& url,
                                                     const std::optional<std::string>& token_env) {
  return write_record(TRY(save_landing_source_record(url, token_env)));
}

// Task numbers can repeat across projects, so each project gives at most one candidate. An exact
// branch match wins; otherwise the number must have matched in a single project. Number 12 in two
// projects with no branch given is not found.
TaskLookup find_task_landing(uint64_t number, const std::optional<std::string>& branch_arg,
                             const std::optional<std::string>& project_arg) {
  const TaskLookup not_found = TaskNotFound{};
  // The kept answer, copied under its lock: the same answer landing_status
  // gives, never a read of its own.
  std::optional<StatusAnswer> kept = latest_status_answer();
  const auto* shown = kept ? std::get_if<StatusShown>(&*kept) : nullptr;
  if (!shown) return not_found;
  const Snapshot* snap = &shown->status;
  std::string branch(text::trim(branch_arg.value_or("")));
  std::string project(text::trim(project_arg.value_or("")));
  std::optional<TaskLanding> exact, only;
  size_t candidates = 0;
  for (const auto& p : snap->projects) {
    if (!project.empty() && !text::iequals_ascii(p.name, project)) continue;
    std::optional<TaskLanding> found;
    bool is_exact = false;
    for (const auto& e : p.queue) {
      if (e.number != number) continue;
      // An entry that records no branch still matches, but does not count as exact.
      if (!branch.empty() && e.branch && *e.branch != branch) continue;
      is_exact = !branch.empty() && e.branch.has_value();
      // A position is passed on only while the task is waiting or being checked.
      bool lined = e.state == LandState::waiting || e.state == LandState::checking;
      found = TaskLanding{p.name,  p.forge,  p.target_branch, number,
                          e.state, e.reason, e.since,         lined ? e.position : std::nullopt};
      break;
    }
    // Landed tasks are looked at only when the queue had no match. They are matched by number
    // alone, so they are never exact.
    if (!found)
      for (const auto& l : p.landed)
        if (l.number == number) {
          found = TaskLanding{p.name,       p.forge, p.target_branch, number, LandState::landed,
                              std::nullopt, l.at,    std::nullopt};
          break;
        }
    if (!found) continue;
    ++candidates;
    if (is_exact && !exact) exact = found;
    if (!only) only = found;
  }
  std::optional<TaskLanding> chosen = exact ? exact : (candidates == 1 ? only : std::nullopt);
  if (!chosen) return not_found;
  return TaskFound{.landing = *chosen};
}

}  // namespace ondrel::landing

/*
 * Recognises a daemon that was started for this app, remembers it in a record file and later stops
 * it by that record. Recording compares process snapshots from before and after a start and
 * accepts only a process that is new in its folder. Stopping reads the record back, checks it
 * against the live process, pid file, socket and folder, then goes from a shutdown request to TERM
 * and at last KILL, with the check repeated before each signal. A pid can be reused, so it counts
 * only together with the process's start time and command line. The state lives in files and is
 * read anew on each call.
 */
#include "features/companion/client/own_daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app_api/modes.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/socket_http.hpp"
#include "records/record.hpp"

namespace ondrel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The record leads to signals, so only a private file of this account, of
// at most 16384 bytes, is acted on.
constexpr JsonStoreRules kRecordStore{.max_bytes = 16384, .own_file_only = true};
constexpr size_t kPidFileLimit = 64;

// The text of a small file of ours: opened without following a link, a
// regular file of this account with no second hard link, at most `limit`
// bytes.
std::optional<std::string> read_own_small_file(const fs::path& path, size_t limit) {
  auto file = open_regular_file(path);
  if (!file || file->st.st_uid != ::geteuid() || file->st.st_nlink != 1 ||
      static_cast<uint64_t>(file->st.st_size) > limit)
    return std::nullopt;
  // One byte more than the limit is asked for, so a file that grew after its size was taken is
  // still refused.
  auto data = read_up_to(file->fd.get(), limit + 1);
  if (!data || data->size() > limit) return std::nullopt;
  return std::move(*data);
}

// An optional "+" then decimal digits within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = parse_unsigned_decimal(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Path components, without empty and "." pieces after the first.
std::vector<std::string> components(const fs::path& p) {
  // "/a//./b/" gives "/", "a", "b", while "./a" keeps its leading ".". A ".." stays a piece of its
  // own, as dropping it could change the meaning where links are involved.
  std::vector<std::string> out;
  std::string s = p.string();
  if (s.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  bool first = true;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string piece = s.substr(i, j - i);
    if (!piece.empty() && (piece != "." || (first && out.empty()))) out.push_back(piece);
    if (!piece.empty()) first = false;
    i = j + 1;
  }
  return out;
}

// Compares spelling only and does not touch the disk; links are resolved beforehand, in
// confined_data_dir.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// None for a failed run, a failing exit status or blank output; ps also fails this way when no
// process has the pid.
std::optional<std::string> ps_text(std::vector<std::string> args) {
  auto r = process::run(process::Command::argv("/bin/ps", std::move(args)), {.capture_stderr = false});
  if (!r || !r->success()) return std::nullopt;
  std::string t(text::trim(process::utf8_lossy(r->out)));
  if (t.empty()) return std::nullopt;
  return t;
}

// Splits at white space alone; quotes have no meaning here.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string path_text(const fs::path& p) { return process::utf8_lossy(p.string()); }

}  // namespace

// The names must stay the same as kKeys in parse_own_daemon_record, which reads this form back.
Json OwnDaemonRecord::to_json() const {
  Json j = Json::object();
  j["schema"] = schema;
  j["pid"] = pid;
  j["socket"] = socket;
  j["data_dir"] = data_dir;
  j["start"] = start;
  j["command"] = command;
  return j;
}

std::expected<OwnDaemonRecord, std::string> parse_own_daemon_record(std::string_view text) {
  // Read with repeated keys kept: one of the record's own keys given twice
  // is an error; what members it does not know hold is not looked at.
  auto placed = records::PlacedDocument::parse(text);
  if (!placed) return std::unexpected(std::string("the record is not JSON"));
  std::optional<Json> parsed = (*placed)->root();
  static constexpr const char* kKeys[] = {"schema", "pid", "socket", "data_dir", "start", "command"};
  if (parsed->is_object())
    for (const char* key : kKeys) {
      // Counted by walking the members, since a lookup by key would show only one of the repeated
      // ones.
      size_t times = 0;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) times += it.key() == key;
      if (times > 1) return std::unexpected(std::string("the record repeats a key"));
    }
  // The record may also be written as an array of its six values in order.
  if (parsed->is_array()) {
    if (parsed->size() != std::size(kKeys))
      return std::unexpected("invalid length " + std::to_string(parsed->size()) +
                             ", expected struct Record with 6 elements");
    // Turned into an object so that the checks below serve both forms; the order of kKeys decides
    // which value is which, with the pid second.
    Json as_object = Json::object();
    for (size_t i = 0; i < std::size(kKeys); ++i) as_object[kKeys[i]] = (*parsed)[i];
    *parsed = std::move(as_object);
  }
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(json::invalid_type(doc, "struct Record"));
  OwnDaemonRecord r;
  auto text_field = [&](const char* key, std::string& into) -> std::optional<std::string> {
    if (!doc.contains(key)) return std::string("missing field `") + key + "`";
    if (!doc[key].is_string()) return json::invalid_type(doc[key], "a string");
    into = doc[key].get<std::string>();
    return std::nullopt;
  };
  // The text members are checked before the pid, so with several errors the first of these is the
  // one reported.
  for (auto [key, into] :
       {std::pair{"schema", &r.schema}, std::pair{"socket", &r.socket}, std::pair{"data_dir", &r.data_dir},
        std::pair{"start", &r.start}, std::pair{"command", &r.command}})
    if (auto err = text_field(key, *into)) return std::unexpected(*err);
  if (!doc.contains("pid")) return std::unexpected(std::string("missing field `pid`"));
  auto pid = TRY(json::read_integer<uint32_t>(doc["pid"]));
  r.pid = pid;
  return r;
}

// The text is only ever compared for equality here, so its format does not matter as long as it is
// the one recorded.
std::optional<std::string> process_start_time(pid_t pid) {
  return ps_text({"-o", "lstart=", "-p", std::to_string(pid)});
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  auto start = process_start_time(pid);
  if (!start) return std::nullopt;
  // "-ww" stops ps from cutting a long command line, which would hide the arguments that
  // is_daemon_command_line looks for.
  auto command = ps_text({"-ww", "-o", "command=", "-p", std::to_string(pid)});
  if (!command) return std::nullopt;
  return ProcessIdentity{*start, *command};
}

bool kill_process(pid_t pid, bool hard) {
  // For kill, 0 and negative numbers mean process groups, so they must not get through.
  if (pid < 1) return false;
  auto r = process::run(process::Command::argv("/bin/kill", {hard ? "-KILL" : "-TERM", std::to_string(pid)}),
                        {.capture_stdout = false, .capture_stderr = false});
  // True says that the signal was sent, not that the process has ended; wait_process_gone finds
  // that out.
  return r && r->success();
}

std::optional<uint32_t> read_daemon_pid(const fs::path& folder) {
  auto data = read_own_small_file(folder / "daemon.pid", kPidFileLimit);
  if (!data) return std::nullopt;
  auto pid = parse_u32(text::trim(*data));
  // 0 is no process of its own and 1 is the system's first process, so neither can be the daemon.
  if (!pid || *pid <= 1) return std::nullopt;
  return pid;
}

bool is_companion_program(std::string_view path) {
  // Only the last path piece counts, in any letter case and without ".exe": "/opt/bin/Ondrel.EXE"
  // matches.
  auto cut = path.find_last_of("/\\");
  std::string name = text::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "ondrel";
}

// True for the program followed directly by "serve", with "--_foreground-daemon" somewhere among
// the arguments. The line is the one ps prints, where blanks inside a path look like those between
// arguments.
bool is_daemon_command_line(std::string_view line) {
  std::string_view t = text::trim(line);
  std::string_view program, args;
  if (t.starts_with('"')) {
    auto close = t.find('"', 1);
    if (close == std::string_view::npos) {
      // Without a closing quote the whole rest is the program, which leaves no arguments and so
      // ends in false.
      program = t.substr(1);
    } else {
      program = t.substr(1, close - 1);
      args = t.substr(close + 1);
    }
  } else {
    size_t end = 0;
    while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
    program = t.substr(0, end);
    args = t.substr(end);
    if (!is_companion_program(program) && t.starts_with('/')) {
      // An unquoted absolute path may hold blanks: the first prefix that
      // names the program wins, the whole text last.
      bool found = false;
      // For "/Users/a b/ondrel serve --_foreground-daemon" the split above gave "/Users/a". The
      // prefix up to the first blank fails here too, the one up to the second ends in "ondrel" and
      // wins, and the arguments start at " serve".
      for (size_t i = 0; i < t.size() && !found; ++i) {
        if (t[i] != ' ') continue;
        if (is_companion_program(t.substr(0, i))) {
          program = t.substr(0, i);
          args = t.substr(i);
          found = true;
        }
      }
      if (!found && is_companion_program(t)) {
        program = t;
        args = {};
      }
    }
  }
  if (!is_companion_program(program)) return false;
  auto w = words(args);
  // "serve" must come first, so "ondrel status serve" is no daemon.
  if (w.empty() || w.front() != "serve") return false;
  return std::find(w.begin(), w.end(), "--_foreground-daemon") != w.end();
}

bool is_daemon_socket_of(const fs::path& socket, const fs::path& folder) {
  return same_path(socket, folder / "daemon.sock");
}

// lstat looks at the path itself, so a link that leads to a socket does not count.
bool is_own_socket(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<fs::path> confined_data_dir(const fs::path& folder, const std::vector<fs::path>& allowed) {
  struct stat st{};
  // Through lstat a link to a folder is not a directory, so the folder itself must be real; links
  // higher up in its path are resolved below.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : allowed) {
    fs::path resolved = fs::canonical(entry, ec);
    // An allowed folder that does not exist or cannot be resolved is passed over.
    if (ec) continue;
    // The folder must equal an allowed one; lying inside it is not enough.
    if (resolved == canonical) return canonical;
  }
  return std::nullopt;
}

// `identity` must be that of record.pid, taken just before the call. The socket, pid file and
// folder are looked at anew each time, so an earlier true says nothing about now.
bool own_daemon_matches(const OwnDaemonRecord& record, const std::vector<fs::path>& allowed,
                        const std::optional<ProcessIdentity>& identity) {
  auto confined = confined_data_dir(record.data_dir, allowed);
  // The record must name the folder in its resolved form, which is how record_own_daemon_at writes
  // it.
  if (!confined || !same_path(*confined, record.data_dir)) return false;
  if (!is_daemon_socket_of(record.socket, record.data_dir) || !is_own_socket(record.socket)) return false;
  if (record.schema != kOwnDaemonSchema || record.pid <= 1) return false;
  // The pid file must still name the recorded process; a missing or unreadable one compares
  // unequal.
  if (!identity || read_daemon_pid(record.data_dir) != record.pid) return false;
  // An equal start time rules out a later process that was given the same pid.
  return !record.start.empty() && record.start == identity->start && record.command == identity->command &&
         is_daemon_command_line(identity->command);
}

bool wait_process_gone(pid_t pid, const std::string& start, Clock::time_point deadline) {
  for (;;) {
    auto now_start = process_start_time(pid);
    // Another start time means that the pid now belongs to a new process, so the one waited for
    // has ended.
    if (!now_start || *now_start != start) return true;
    // Tested after the look, so even a deadline already past gives one look at the process.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<uint32_t> parse_daemon_started_pid(std::string_view text) {
  constexpr std::string_view kAnnounce = "daemon started (PID ";
  auto at = text.find(kAnnounce);
  if (at == std::string_view::npos) return std::nullopt;
  // "daemon started (PID 4242)" leaves "4242)" here and 4242 after the cut; without a ")" the
  // whole rest must be the number.
  std::string_view rest = text.substr(at + kAnnounce.size());
  rest = rest.substr(0, rest.find(')'));
  auto pid = parse_u32(text::trim(rest));
  if (!pid || *pid <= 1) return std::nullopt;
  return pid;
}

// None also when the pid file has outlived its process. Whether the process is a daemon at all is
// tested later, by record_own_daemon_at.
std::optional<DaemonSnapshot> daemon_snapshot(const fs::path& folder) {
  auto pid = read_daemon_pid(folder);
  if (!pid) return std::nullopt;
  auto identity = process_identity(static_cast<pid_t>(*pid));
  if (!identity) return std::nullopt;
  return DaemonSnapshot{folder, *pid, *identity};
}

// `before` must hold the snapshots taken ahead of the start, as a daemon missing from it counts as
// new.
void record_own_daemon_at(const fs::path& record_path, bool started_ok, std::optional<uint32_t> announced_pid,
                          const std::vector<DaemonSnapshot>& before, const std::string& socket,
                          const std::vector<fs::path>& socket_folders) {
  const auto allowed = ondrel_data_dir_lookup();
  std::vector<DaemonSnapshot> now;
  for (const auto& folder : socket_folders)
    if (auto snap = daemon_snapshot(folder)) now.push_back(std::move(*snap));
  for (const auto& snap : now) {
    // When the start announced a pid, only that process can be recorded.
    if (announced_pid && *announced_pid != snap.pid) continue;
    const DaemonSnapshot* earlier = nullptr;
    for (const auto& b : before)
      if (same_path(b.dir, snap.dir)) {
        earlier = &b;
        break;
      }
    if (!is_daemon_socket_of(socket, snap.dir) || !is_own_socket(socket)) continue;
    auto canonical = confined_data_dir(snap.dir, allowed);
    if (!canonical) continue;
    // New means no earlier daemon in this folder, another pid, or the same pid with another start
    // time. With pid 500 and the same start time before and after, the daemon was already running,
    // so it is not recorded and will not be stopped later.
    bool is_new = !earlier || earlier->pid != snap.pid || earlier->identity.start != snap.identity.start;
    if (!started_ok || snap.pid <= 1 || !is_daemon_command_line(snap.identity.command) || !is_new) continue;
    // Paths are written in resolved form because own_daemon_matches refuses a record that spells
    // its folder otherwise.
    OwnDaemonRecord record{kOwnDaemonSchema,
                           snap.pid,
                           path_text(*canonical / "daemon.sock"),
                           path_text(*canonical),
                           snap.identity.start,
                           snap.identity.command};
    (void)write_json_file_atomic(record_path, record.to_json());
    // The first daemon that fits is the one recorded; when none fits, an existing record stays as
    // it was.
    return;
  }
}

void stop_own_daemon(const fs::path& record_path) {
  const auto allowed = ondrel_data_dir_lookup();
  // The deadlines below all count from here, not from their own step: 1.8 seconds for the request,
  // 2.6 for TERM and 3 for KILL.
  const auto t0 = Clock::now();
  struct stat st{};
  // No record means that there is nothing to stop.
  if (::lstat(record_path.c_str(), &st) != 0) return;
  if (!record_path.has_parent_path() || !record_path.has_filename() ||
      !text::is_valid_utf8(record_path.filename().string()))
    return;
  // A record that does not parse is removed; one over the size cap, a link
  // or a file others may use is left where it is, and so is everything it
  // names.
  JsonStoreRules rules = kRecordStore;
  rules.keep_damaged = true;
  std::optional<OwnDaemonRecord> record;
  auto read = read_json_store(record_path, rules, [&](const StoredJson& s) -> std::expected<void, std::string> {
    record = TRY(parse_own_daemon_record(s.text));
    return {};
  });
  if (!read) return;
  if (read->damage && *read->damage != JsonDamage::too_large) {
    remove_file_quietly(record_path);
    return;
  }
  if (!read->stored || !record) return;
  const pid_t pid = static_cast<pid_t>(record->pid);
  // A record that no longer fits is dropped, and the process behind its pid is not touched.
  if (!own_daemon_matches(*record, allowed, process_identity(pid))) {
    remove_file_quietly(record_path);
    return;
  }

  bool gone = false;
  // A request that fails or is not answered with a 2xx status leads straight on to the signals.
  auto asked = socket_http_request(record->socket, "POST", "/v1/shutdown", std::string(), std::chrono::seconds(1));
  if (asked && asked->status >= 200 && asked->status <= 299)
    gone = wait_process_gone(pid, record->start, t0 + std::chrono::milliseconds(1800));
  // A signal only while the process still matches the record in every
  // respect, so a pid that another program has taken over is left alone.
  if (!gone && own_daemon_matches(*record, allowed, process_identity(pid)) && kill_process(pid, false))
    gone = wait_process_gone(pid, record->start, t0 + std::chrono::milliseconds(2600));
  // Checked once more, since the wait after TERM gave the process time to end and its pid time to
  // be reused.
  if (!gone && own_daemon_matches(*record, allowed, process_identity(pid)) && kill_process(pid, true))
    wait_process_gone(pid, record->start, t0 + std::chrono::seconds(3));
  // The record goes whether or not the process was seen to end.
  remove_file_quietly(record_path);
}

// The first argument names the folder that holds the record, else the app's data folder is used.
// The result is 0 whatever happened to the daemon.
int mode_stop_own_daemon(const std::vector<std::string>& args) {
  fs::path folder = !args.empty() ? fs::path(args[0]) : app_data_dir();
  stop_own_daemon(folder / kOwnDaemonFile);
  return 0;
}

}  // namespace ondrel

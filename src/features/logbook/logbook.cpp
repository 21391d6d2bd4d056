/*
 * Stores events as JSON lines in one file per UTC month and searches them. An append reduces the
 * event to known fields, picks the file by the event's own time and adds one line; when that
 * creates a file, the oldest months beyond the kept number are deleted. A query walks the month
 * files in time order, tests each line and holds on to the newest matches. Both sides depend on
 * month names whose text order is their time order. A separate JSON object of interface state
 * lives in the same folder, and the write and clock helpers also serve the auto-take store.
 */
#include "features/logbook/logbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"

namespace fs = std::filesystem;

namespace ondrel::logbook {

namespace {

constexpr int64_t kDayMs = 86'400'000;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
Failure sys_failure(int err) { return system_failure(err, errno_text(err)); }

// Digits and capitals are not allowed in a kind.
bool valid_kind_char(char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; }

// Zero, negative, fractional and over-large values give none, and the append then uses the current
// time. JSON numbers may be held as signed or unsigned, so both forms are handled.
std::optional<int64_t> positive_t(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n == 0 || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n > 0) return n;
  }
  return std::nullopt;
}

// Year and month (UTC) of a Unix time in milliseconds.
std::pair<int64_t, unsigned> year_month(int64_t t_ms) {
  int64_t days = t_ms / kDayMs;
  // Division rounds toward zero, so times before 1970 need a step down: -1 ms gives day 0 with
  // remainder -1, which becomes day -1.
  if (t_ms % kDayMs < 0) --days;
  // Days to a proleptic Gregorian date (civil-from-days).
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, and years are counted from March so that the leap day
  // comes last. For day 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10,
  // which gives month 1 and, after the step below, year 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began the March before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
  return {y, m};
}

// The zero padding matters: file names are compared and sorted as text, and months() expects
// exactly seven characters before the extension.
std::string month_text(int64_t year, unsigned month) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u", static_cast<long long>(year), month);
  return buf;
}

// The folder and its parents, made when missing with the default mode.
std::expected<void, Failure> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  return {};
}

// A missing or non-string field reads as empty. The text is lower-cased because the filters it is
// compared with are too.
std::string text_field(const Json& ev, const char* key) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? text::unicode_lower(it->get_ref<const std::string&>()) : std::string();
}

// The limit counts characters as clean_text does, not bytes.
struct TextRule {
  const char* key;
  size_t limit;
};
// A text field not listed here is dropped on append, apart from "kind", which has its own check.
constexpr TextRule kTextFields[] = {
    {"session", 80}, {"key", 64}, {"project", 300}, {"folder", 80}, {"to", 80},       {"state", 24},
    {"tool", 48},    {"by", 48},  {"round", 64},    {"conv", 64},   {"summary", 200},
};

}  // namespace

fs::path logbook_dir(const fs::path& data_dir) { return (data_dir.empty() ? fs::path(".") : data_dir) / "logbook"; }

// A short write is continued from where it stopped. On false, errno holds the cause and part of
// the data may already be written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A clock set before 1970 gives 0 rather than a negative time.
int64_t now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return duration_cast<milliseconds>(d).count();
}

// The result has at most limit characters, the ellipsis included. With limit 5, "  ab   cdef" is
// built up to "ab cde", which is six characters, so the first four are kept and the answer is "ab
// c…".
std::string clean_text(std::string_view s, size_t limit) {
  // Joined with one blank per run of white space, built only one character
  // past the limit.
  std::string out;
  size_t chars = 0;
  bool blank = false;
  for (size_t i = 0; i < s.size() && chars <= limit;) {
    size_t start = i;
    char32_t cp = text::next_code_point(s, i);
    if (text::is_unicode_space(cp)) {
      // A blank is only noted here and written with the next visible character, so white space at
      // either end leaves no trace.
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out.push_back(' ');
      ++chars;
      blank = false;
    }
    out.append(s.substr(start, i - start));
    ++chars;
  }
  if (chars <= limit) return out;
  // Without this, limit - 1 would wrap around to a huge number.
  if (limit == 0) return {};
  return text::first_chars(out, limit - 1) + "…";
}

std::string month_of(int64_t t_ms) {
  auto [y, m] = year_month(t_ms);
  return month_text(y, m);
}

// A folder that is missing or cannot be listed gives an empty list, not an error.
std::vector<std::string> months(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Thirteen is seven characters of month plus six of ".jsonl". The size is tested first, which
    // makes the fixed indexes valid.
    if (name.size() != 13 || !name.ends_with(".jsonl") || name[4] != '-' || !text::is_valid_utf8(name)) continue;
    bool digits = true;
    for (size_t k : {0, 1, 2, 3, 5, 6})
      if (name[k] < '0' || name[k] > '9') digits = false;
    if (digits) out.push_back(name.substr(0, 7));
  }
  // Directory order is arbitrary. The append deletes from the front of this list and the query
  // reads it as oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the event as stored, which may hold less than was given: a bad kind fails the call,
// while other unusable fields are left out.
std::expected<Json, Failure> logbook_append_event(const fs::path& folder, const Json& event,
                                                  std::optional<int64_t> now_opt) {
  const int64_t now = now_opt.value_or(now_ms());
  if (!event.is_object()) return std::unexpected(std::string(kBadKind));
  auto kind_it = event.find("kind");
  if (kind_it == event.end() || !kind_it->is_string()) return std::unexpected(std::string(kBadKind));
  std::string kind(text::trim(kind_it->get_ref<const std::string&>()));
  if (kind.empty() || kind.size() > 32 || !std::all_of(kind.begin(), kind.end(), valid_kind_char))
    return std::unexpected(std::string(kBadKind));

  // The given time also selects the month file, so an event dated in the past is added to that
  // month's file.
  int64_t t = now;
  if (auto it = event.find("t"); it != event.end())
    if (auto given = positive_t(*it)) t = *given;

  Json stored = Json::object();
  // The time goes in first because quick_t recognises only lines that begin with it.
  stored["t"] = t;
  stored["kind"] = kind;
  for (const auto& rule : kTextFields) {
    auto it = event.find(rule.key);
    if (it == event.end() || !it->is_string()) continue;
    std::string cleaned = clean_text(it->get_ref<const std::string&>(), rule.limit);
    if (!cleaned.empty()) stored[rule.key] = std::move(cleaned);
  }
  // The sign is tested before the unsigned read, where a negative number would wrap. Large counts
  // are clamped, so 25000 is stored as 10000.
  if (auto it = event.find("count");
      it != event.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0))
    stored["count"] = std::min<uint64_t>(it->get<uint64_t>(), 10000);
  // Unlike the count, a number outside the unsigned 32-bit range is dropped, not clamped.
  if (auto it = event.find("pid"); it != event.end() && it->is_number_integer()) {
    bool fits = it->is_number_unsigned() ? it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= 4294967295ull
                                         : it->get<int64_t>() >= 1 && it->get<int64_t>() <= 4294967295ll;
    if (fits) stored["pid"] = it->get<uint64_t>();
  }
  if (auto it = event.find("members"); it != event.end() && it->is_array()) {
    Json members = Json::array();
    size_t looked = 0;
    for (const auto& m : *it) {
      // Skipped entries count toward the 24 as well: if the first 10 of 30 are unusable, 14 are
      // stored.
      if (looked++ == 24) break;
      if (!m.is_object()) continue;
      auto s = m.find("session");
      if (s == m.end() || !s->is_string()) continue;
      std::string session = clean_text(s->get_ref<const std::string&>(), 80);
      if (session.empty()) continue;
      auto o = m.find("outcome");
      // A member needs a session, but an outcome that is missing stays as an empty string.
      std::string outcome = o != m.end() && o->is_string() ? clean_text(o->get_ref<const std::string&>(), 24) : "";
      members.push_back(Json{{"session", std::move(session)}, {"outcome", std::move(outcome)}});
    }
    if (!members.empty()) stored["members"] = std::move(members);
  }

  TRY(make_folder(folder));
  const fs::path file = folder / (month_of(t) + ".jsonl");

  struct stat before{};
  // Whether the file existed must be learned before open creates it; this decides on the pruning
  // below.
  const bool existed = ::lstat(file.c_str(), &before) == 0;
  if (existed && S_ISREG(before.st_mode) && static_cast<uint64_t>(before.st_size) >= kMonthFileCap)
    return std::unexpected(std::string(kMonthFull));

  // Reading is needed for the look at the last byte, and O_APPEND puts each write at the current
  // end. A symbolic link fails the open, and any other special file is refused by the type test
  // that follows.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(sys_failure(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys_failure(EINVAL));
  // Tested again on the opened file, as it may have changed since lstat. The cap is compared with
  // the size before the append, so the last accepted line may cross it.
  if (static_cast<uint64_t>(st.st_size) >= kMonthFileCap) return std::unexpected(std::string(kMonthFull));

  std::string line;
  // A line cut short by a failed write would swallow this event too.
  if (st.st_size > 0) {
    // The added newline leaves the broken piece on a line of its own, which a query skips if it
    // does not parse.
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.push_back('\n');
  }
  line += json::dump(stored);
  line.push_back('\n');
  if (!write_all(fd.get(), line)) return std::unexpected(sys_failure(errno));

  // The number of months grows only when a file is created, so pruning is needed only then. With
  // three names more than kKeptMonths, the first three in the sorted list are removed; a failed
  // removal is ignored.
  if (!existed) {
    (void)::fchmod(fd.get(), 0600);
    fd.reset();
    auto names = months(folder);
    size_t excess = names.size() > kKeptMonths ? names.size() - kKeptMonths : 0;
    for (size_t i = 0; i < excess; ++i) {
      std::error_code ec;
      fs::remove(folder / (names[i] + ".jsonl"), ec);
    }
  }
  return stored;
}

// A failed append goes to the log and the caller is not told.
void logbook_note(const fs::path& data_dir, const Json& event) {
  if (auto r = logbook_append_event(logbook_dir(data_dir), event); !r)
    log_line("logbook", "%s", r.error().sentence.c_str());
}

namespace {

// The "t" of a line the logbook wrote itself ({"t":<digits>,...}), read
// without parsing the line; none for anything else. A line that may name
// "t" again (a hand-edited one) is left to the parser, whose later member
// wins: the time test must see the same t as the event.
std::optional<int64_t> quick_t(std::string_view line) {
  constexpr std::string_view head = "{\"t\":";
  if (!line.starts_with(head)) return std::nullopt;
  size_t i = head.size();
  int64_t v = 0;
  size_t digits = 0;
  // Eighteen digits always fit in int64_t. A longer number leaves a digit where a comma or brace
  // must follow, so it goes to the parser, as do 12.5 and 1e3.
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 18) {
    v = v * 10 + (line[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= line.size() || (line[i] != ',' && line[i] != '}')) return std::nullopt;
  std::string_view rest = line.substr(i);
  if (rest.find("\"t\"") != std::string_view::npos || rest.find("\\u0074") != std::string_view::npos)
    return std::nullopt;
  return v;
}

// An event without a usable time counts as time 0: it sorts among the oldest, and a positive since
// leaves it out.
int64_t event_t(const Json& ev) {
  auto it = ev.find("t");
  if (it == ev.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return 0;
  return it->get<int64_t>();
}

// An absent filter and an empty one come out the same, and both mean no restriction.
std::string lower_opt(const std::optional<std::string>& s) { return s ? text::unicode_lower(*s) : std::string(); }

// The strings must be lower-cased before use, as query_logbook does, because they are compared
// with lower-cased event text.
struct Filters {
  std::optional<int64_t> since, until;
  std::string kind, conv, not_conv, project, session;
  std::vector<std::string> words;

  // since is inclusive and until exclusive: 1000 to 2000 takes 1000 and 1999 but not 2000.
  bool time_ok(int64_t t) const { return !(since && t < *since) && !(until && t >= *until); }

  // All filters that are set must hold. The kind matches as a prefix, so "tool" finds
  // "tool.start"; conv must be equal; project may match anywhere. An event without a conv passes
  // not_conv.
  bool pass(const Json& ev) const {
    if (!kind.empty() && !text_field(ev, "kind").starts_with(kind)) return false;
    if (!conv.empty() && text_field(ev, "conv") != conv) return false;
    if (!not_conv.empty() && text_field(ev, "conv") == not_conv) return false;
    if (!project.empty() && text_field(ev, "project").find(project) == std::string::npos) return false;
    if (!session.empty()) {
      // A session is found by part of its name or by its exact key, and failing that by part of a
      // member's session.
      bool hit = text_field(ev, "session").find(session) != std::string::npos || text_field(ev, "key") == session;
      if (!hit)
        if (auto m = ev.find("members"); m != ev.end() && m->is_array())
          for (const auto& e : *m)
            if (e.is_object() && text_field(e, "session").find(session) != std::string::npos) {
              hit = true;
              break;
            }
      if (!hit) return false;
    }
    if (!words.empty()) {
      // Words are sought in the whole serialized event, so field names match as well as values,
      // and every word must occur.
      std::string body = text::unicode_lower(json::dump(ev));
      for (const auto& w : words)
        if (body.find(w) == std::string::npos) return false;
    }
    return true;
  }
};

// seq is the order of reading and is unique within a query, so it settles ties between equal
// times: the line read later counts as newer.
struct Kept {
  int64_t t;
  uint64_t seq;
  Json event;
};

bool newer_first(const Kept& a, const Kept& b) { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }

}  // namespace

// Answers the newest matches in oldest-first order. "total" counts all matches, including those
// let go. Files that cannot be opened and lines that do not parse are passed over, so a query
// reports no error for them.
Json query_logbook(const fs::path& folder, const Query& q) {
  Filters f;
  f.since = q.since;
  f.until = q.until;
  f.kind = lower_opt(q.kind);
  f.conv = lower_opt(q.conv);
  f.not_conv = lower_opt(q.not_conv);
  f.project = lower_opt(q.project);
  f.session = lower_opt(q.session);
  if (q.words) {
    std::string_view rest = *q.words;
    size_t i = 0, start = 0;
    bool in_word = false;
    // The loop takes one step past the end, where space stays true, so the last word is closed
    // too: "ab cd" gives "ab" at index 2 and "cd" at index 5.
    while (i <= rest.size()) {
      size_t at = i;
      bool space = true;
      if (i < rest.size()) space = text::is_unicode_space(text::next_code_point(rest, i));
      else ++i;
      if (space && in_word) f.words.push_back(text::unicode_lower(rest.substr(start, at - start)));
      if (!space && !in_word) start = at;
      in_word = !space;
    }
  }
  size_t limit = q.limit ? static_cast<size_t>(std::min<uint64_t>(*q.limit, 1000)) : 200;
  // A limit of 0 would let keep() empty the list at each event, so at least one is answered.
  if (limit == 0) limit = 1;

  const std::string since_month = q.since ? month_of(*q.since) : std::string();
  // until is exclusive, so the last wanted moment is one millisecond earlier. An until of
  // 2678400000, the first instant of February 1970, gives January, and the February file is not
  // opened.
  const std::string until_month = q.until ? month_of(*q.until - 1) : std::string();

  std::vector<Kept> kept;
  uint64_t total = 0, seq = 0;
  auto keep = [&](int64_t t, Json ev) {
    ++total;
    kept.push_back({t, seq++, std::move(ev)});
    // Only the newest `limit` are answered: the rest is let go in batches
    // so a year of events never sits in memory at once.
    if (kept.size() >= 2 * limit) {
      // With a limit of 200 the list grows to 400 and is cut to the newest 200, so a cut is paid
      // for by 200 additions. The order within the kept part does not matter yet.
      std::nth_element(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(limit), kept.end(), newer_first);
      kept.resize(limit);
    }
  };

  std::vector<char> buf(64 * 1024);
  for (const auto& month : months(folder)) {
    if (q.since && month < since_month) continue;
    if (q.until && month > until_month) continue;
    UniqueFd fd(::open((folder / (month + ".jsonl")).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Holds the start of a line whose end lies in a later read.
    std::string carry;
    auto take_line = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Lines outside the time range are mostly dismissed here without a parse. The test is
      // repeated after parsing, since quick_t may give no answer.
      if (auto t = quick_t(line); t && !f.time_ok(*t)) return;
      auto ev = json::parse(line);
      if (!ev) return;
      int64_t t = event_t(*ev);
      if (!f.time_ok(t) || !f.pass(*ev)) return;
      keep(t, std::move(*ev));
    };
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error ends this file as its end would; lines taken before it still count.
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      size_t nl;
      while ((nl = chunk.find('\n')) != std::string_view::npos) {
        // A line that lies wholly in the buffer is judged in place, without a copy.
        if (carry.empty()) {
          take_line(chunk.substr(0, nl));
        } else {
          carry.append(chunk.substr(0, nl));
          take_line(carry);
          carry.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
      carry.append(chunk);
    }
    // The last line may lack its newline and is still judged.
    if (!carry.empty()) take_line(carry);
  }

  // The swapped arguments turn the order round to oldest first.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return newer_first(b, a); });
  // Up to 2 * limit - 1 events can be left after the last cut: with a limit of 200 and 399 kept,
  // the 199 oldest go.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(limit));
  Json events = Json::array();
  for (auto& k : kept) events.push_back(std::move(k.event));
  Json out = Json::object();
  const size_t shown = events.size();
  out["events"] = std::move(events);
  out["total"] = total;
  out["shown"] = shown;
  return out;
}

// "state.json": one JSON object the page keeps for the logbook, private.
constexpr JsonStoreRules kStateStore{.max_bytes = kStateCap};

// A state that cannot be loaded, or is not an object, is answered as an empty object, so the
// caller sees no error.
Json load_state_json(const fs::path& folder) {
  auto state = load_json_store(folder / "state.json", kStateStore,
                               [](const StoredJson& stored) -> std::expected<Json, std::string> {
                                 if (!stored.value.is_object()) return std::unexpected(std::string("not an object"));
                                 return stored.value;
                               });
  return state ? std::move(*state) : Json::object();
}

// Type and size are checked before the folder is made, so a refused value changes nothing on disk.
// The cap applies to the serialized bytes.
std::expected<void, Failure> save_state_json(const fs::path& folder, const Json& value) {
  if (!value.is_object()) return std::unexpected("state must be an object");
  std::string text = json::dump(value);
  if (text.size() > kStateCap) return std::unexpected("state too large");
  TRY(make_folder(folder));
  if (auto written = write_json_store(folder / "state.json", text, kStateStore); !written)
    return std::unexpected(written.error().failure());
  return {};
}

}  // namespace ondrel::logbook

/*
 * Turns the Landing status, read from this computer or from a host, into questions about tasks
 * that change the same code, and carries out the answer to them. A read ends in one of three ways:
 * a snapshot, a reason in words, or nothing to show. Claims in a snapshot become items whose ids
 * are built from the project name and task numbers. An answer or an open request brings back just
 * such an id, so the status is read again and the ids are built anew to find the claim. Answers
 * are written as files beside the local status, while opening also works for a host's items.
 */
#include "features/landing/landing_overlap.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/desktop/open_links.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::landing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostPath = "~/.local/state/ondrel-host/status.json";
constexpr const char* kHostUpdate = "This host needs an update before it can show Landing: reconnect the host.";
constexpr const char* kNoLonger = "The Landing host no longer reports this.";
constexpr const char* kNotStarted = "The Landing host on this computer has not started yet.";
constexpr const char* kWriteFailed = "Could not write the answer for the Landing host.";

// Control characters out, trimmed, then the first n characters.
std::string clean(std::string_view s, size_t n) { return text::first_chars(text::trim(text::without_controls(s)), n); }

OverlapRead from_parse(std::string_view bytes) {
  auto snap = parse_landing_status(bytes);
  if (!snap) return snap.error();
  return std::move(*snap);
}

using Key = std::pair<uint64_t, std::optional<uint64_t>>;
// A key without a second number stands for a clash with the target branch and sorts before the
// pairs of the same task: {4, none}, {4, 9}, {7, none}.
struct KeyLess {
  bool operator()(const Key& x, const Key& y) const {
    if (x.first != y.first) return x.first < y.first;
    if (!x.second || !y.second) return !x.second && y.second;
    return *x.second < *y.second;
  }
};

// Puts the smaller number first, so claims 9 with 4 and 4 with 9 share one key. A claim that is
// neither trunk nor has a second task gives no key and is skipped.
std::optional<Key> claim_key(const Claim& c) {
  if (c.trunk) return Key{c.a, std::nullopt};
  if (!c.b) return std::nullopt;
  return Key{std::min(c.a, *c.b), std::max(c.a, *c.b)};
}

// The smaller number must come first, since the items and the later lookup both build this id and
// compare it as text. Slug "my-app" with tasks 4 and 9 gives "landing-overlap-my-app-4-9".
std::string pair_id(const std::string& slug, uint64_t smaller, uint64_t larger) {
  return "landing-overlap-" + slug + "-" + std::to_string(smaller) + "-" + std::to_string(larger);
}
std::string trunk_id(const std::string& slug, uint64_t task) {
  return "landing-overlap-" + slug + "-" + std::to_string(task) + "-trunk";
}

// The pointer leads into the project's queue, so it is valid only while that project lives
// unchanged. Null means the task is not in the queue.
const Entry* first_entry(const Project& p, uint64_t number) {
  for (const auto& e : p.queue)
    if (e.number == number) return &e;
  return nullptr;
}

// The label takes the title of any queue entry with the number: a task listed
// twice may have its title only on the later entry.
std::string task_label(const Project& p, uint64_t n) {
  for (const auto& e : p.queue)
    if (e.number == n && !e.title.empty()) return "!" + std::to_string(n) + " \u201C" + e.title + "\u201D";
  return "!" + std::to_string(n);
}

// Several units of one file count once, as the part before '#' is compared. Five files read as "a,
// b, c and 2 more files"; four have their own case for the singular "file".
std::string describe_files(const std::set<std::string>& units) {
  std::vector<std::string> files;
  for (const auto& u : units) {
    std::string f = u.substr(0, u.find('#'));
    if (f.empty() || std::find(files.begin(), files.end(), f) != files.end()) continue;
    files.push_back(std::move(f));
  }
  size_t n = files.size();
  if (n == 0) return "the same code";
  if (n == 1) return files[0];
  if (n == 2) return files[0] + " and " + files[1];
  std::string head = files[0] + ", " + files[1];
  if (n == 3) return head + " and " + files[2];
  if (n == 4) return head + ", " + files[2] + " and 1 more file";
  return head + ", " + files[2] + " and " + std::to_string(n - 3) + " more files";
}

std::vector<std::string> unit_labels(const std::set<std::string>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) {
    if (out.size() >= 64) break;
    out.push_back(symbol_kind_label(u));
  }
  return out;
}

void add_link(std::vector<OverlapLink>& links, const Project& p, uint64_t n) {
  if (const Entry* e = first_entry(p, n); e && e->web_url) links.push_back(OverlapLink{n, *e->web_url});
}

// Accepts one leading plus sign, then digits alone. The test before the multiplication stops
// overflow: after 1844674407370955161 a last digit of 5 still fits into 64 bits, while 6 is
// refused.
std::optional<uint64_t> positive_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string utc_micros_text() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 is held at zero, because a negative remainder would put a minus sign
  // into the fraction. The fraction is padded to six digits, so 42 microseconds print as
  // ".000042Z".
  if (us < 0) us = 0;
  std::time_t secs = us / 1000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
  return buf;
}

int64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Uses lstat, so a symbolic link is refused even when it leads to a folder. A new folder is open
// to its owner alone, and mkdir makes one level, so the parent must be ensured first.
std::expected<void, std::string> ensure_answer_folder(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected("The Landing host's answer folder is not a folder.");
  }
  if (errno != ENOENT) return std::unexpected("Could not read the Landing host's answer folder.");
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected("Could not create the Landing host's answer folder.");
  return {};
}

void discard_answer_temp(int dir_fd, const std::string& temp) { ::unlinkat(dir_fd, temp.c_str(), 0); }

}  // namespace

// One code point gives one character, so a letter of several bytes becomes a single '-', and "My
// App" becomes "my-app". The loop has no step of its own: next_code_point moves the index.
std::string slugify(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = text::next_code_point(s, i);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(static_cast<char>(c));
    else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else out.push_back('-');
  }
  return out;
}

// A status that cannot be found or is more than a day old counts as nothing to show, while one
// that is too large, unreadable or malformed gives a reason. The time is passed in, and a file
// dated in the future counts as fresh.
OverlapRead read_local_landing_status(const fs::path& path, int64_t now_nanos) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (static_cast<uint64_t>(st.st_size) > kStatusCap) return std::string("The Landing status is too large to read.");
  // Exact to the nanosecond: a status a fraction of a second past a day old is stale.
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (modified < now_nanos && now_nanos - modified > int64_t{86400} * 1'000'000'000) return {};
  auto bytes = read_file(path, kStatusCap);
  // It may have grown past the cap since it was measured.
  if (!bytes && bytes.error() == EFBIG) return std::string("The Landing status is too large to read.");
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::string("Could not read the Landing status on this computer.");
  return from_parse(*bytes);
}

OverlapRead load_landing_host_status() {
  auto path = local_status_path();
  if (!path) return {};
  return read_local_landing_status(*path, now_nanos());
}

// Besides the error code this matches words in the sentence, so rewording that sentence would turn
// the update hint into another outcome.
bool host_refused_outside(const Failure& f) {
  return f.code == ErrorCode::unsupported || f.sentence.find("outside the jail") != std::string::npos;
}

OverlapRead read_host_landing_status(HostFileService& host_files, const std::string& host, int64_t now_ms) {
  // Read from the host itself each time: a host that went away shows no
  // items from a copy kept before.
  FreshHostCalls fresh;
  HostArg h = host;
  StatRecord st = stat_path(host_files, h, kHostPath);
  if (!st.exists) {
    // The stat record says merely that the file was not found, so a read is tried for the sake of
    // its error: a refusal becomes the update hint, and all else means nothing to show.
    auto r = read_file_capped(host_files, h, kHostPath, kStatusCap);
    if (!r && host_refused_outside(r.error())) return std::string(kHostUpdate);
    return {};
  }
  if (st.size > kStatusCap) return std::string("The Landing status is too large to read.");
  // The host's file time is compared with the time the caller passes, which is this computer's
  // clock, so a difference between the clocks shifts the limit. Exactly 86400000 ms still counts
  // as fresh, as does a negative age.
  int64_t age = now_ms - static_cast<int64_t>(st.mtime_ms);
  if (age > 86400000) return {};
  auto r = read_file_capped(host_files, h, kHostPath, kStatusCap);
  if (!r) {
    // The file may vanish between the stat and the read; that is treated like a host without a
    // status, not as an error.
    if (r.error().code == ErrorCode::missing) return {};
    if (host_refused_outside(r.error())) return std::string(kHostUpdate);
    return clean(r.error().sentence, 240);
  }
  if (!*r) return {};
  if (!text::is_valid_utf8(**r)) return std::string("The Landing status is not text.");
  return from_parse(**r);
}

std::vector<OverlapItem> build_landing_overlap_items(const std::vector<Project>& projects,
                                                     const std::optional<std::string>& host) {
  std::vector<OverlapItem> out;
  for (const auto& p : projects) {
    if (p.name.empty()) continue;
    // Claims with the same key are merged, so a pair claimed several times gives one item with the
    // units of all of them.
    std::map<Key, std::set<std::string>, KeyLess> overlaps;
    for (const auto& c : p.claims)
      if (auto key = claim_key(c)) overlaps[*key].insert(c.units.begin(), c.units.end());
    // Must be complete before items are built, because a task's trunk key sorts ahead of its
    // pairs. With claims 4 and 9, trunk 4 and trunk 7, the result is the pair 4-9 and trunk 7;
    // trunk 4 is left out.
    std::set<uint64_t> paired;
    for (const auto& [key, units] : overlaps)
      if (key.second) paired.insert({key.first, *key.second});
    std::string slug = slugify(p.name);
    std::string branch = p.target_branch.empty() ? "main" : p.target_branch;
    for (const auto& [key, units] : overlaps) {
      std::string files = describe_files(units);
      if (key.second) {
        uint64_t x = key.first, y = *key.second;
        const Entry *ex = first_entry(p, x), *ey = first_entry(p, y);
        // A task without a position sorts last, and a tie goes to the smaller number. If !4 is at
        // position 3 and !9 at position 1, !9 is recommended first, yet the id stays 4-9.
        uint64_t px = ex && ex->position ? *ex->position : UINT64_MAX;
        uint64_t py = ey && ey->position ? *ey->position : UINT64_MAX;
        bool x_first = px != py ? px < py : x < y;
        uint64_t first = x_first ? x : y, second = x_first ? y : x;
        std::vector<std::string> options;
        // Offered for local items alone, because landing_answer_body reads the local status and
        // writes beside it; it has no way to reach a host.
        if (!host) options.push_back("land-" + std::to_string(first) + "-first");
        options.push_back("open-both");
        std::optional<std::string> since;
        // Takes the greater value of the two entries, or the one that is present; it stays empty
        // when neither has one.
        for (const Entry* e : {ex, ey})
          if (e && e->since && (!since || *e->since > *since)) since = e->since;
        OverlapItem item{
            .id = pair_id(slug, x, y),
            .repo = p.name,
            .ref = "!" + std::to_string(first),
            .title = "Two tasks change the same code",
            .why = clean(task_label(p, first) + " and " + task_label(p, second) + " both change " + files + ".", 600),
            .recommendation = clean("Land !" + std::to_string(first) + " first: it is ahead in line, and !" +
                                        std::to_string(second) + " is then checked on top of it.",
                                    600),
            .options = std::move(options),
            .since = since,
            .units = unit_labels(units),
            .host = host};
        add_link(item.links, p, first);
        add_link(item.links, p, second);
        out.push_back(std::move(item));
      } else {
        uint64_t t = key.first;
        if (paired.contains(t)) continue;
        const Entry* e = first_entry(p, t);
        OverlapItem item{.id = trunk_id(slug, t),
                         .repo = p.name,
                         .ref = "!" + std::to_string(t),
                         .title = clean("A task and " + branch + " change the same code", 160),
                         .why = clean(task_label(p, t) + " changes " + files + ", which changed on " + branch +
                                          " since the task started.",
                                      600),
                         .recommendation = clean(
                             "Open !" + std::to_string(t) + " and bring it up to date with " + branch + ".", 600),
                         .options = {"open-" + std::to_string(t)},
                         .since = e ? e->since : std::nullopt,
                         .units = unit_labels(units),
                         .host = host};
        add_link(item.links, p, t);
        out.push_back(std::move(item));
      }
    }
  }
  return out;
}

namespace {

// A reason is filed under the key and a snapshot adds its items; a read with nothing to show
// leaves both lists untouched.
void add_overlaps(std::vector<OverlapItem>& items, OrderedNames<std::string>& reasons, const OverlapRead& read,
                  const std::string& key, const std::optional<std::string>& host) {
  if (auto* e = std::get_if<std::string>(&read)) reasons.set(key, *e);
  if (auto* s = std::get_if<Snapshot>(&read))
    for (auto& item : build_landing_overlap_items(s->projects, host)) items.push_back(std::move(item));
}

}  // namespace

void local_overlap_items(std::vector<OverlapItem>& items, OrderedNames<std::string>& reasons) {
  add_overlaps(items, reasons, load_landing_host_status(), "landing", std::nullopt);
}

// The status is read from `host`, while the reason's key and the items carry `given`, the name as
// the caller passed it.
void host_overlap_items(HostFileService& host_files, std::vector<OverlapItem>& items,
                        OrderedNames<std::string>& reasons, const std::string& host, const std::string& given) {
  add_overlaps(items, reasons, read_host_landing_status(host_files, host, now_millis()), given + " landing", given);
}

// Builds the ids again and compares them instead of taking the given id apart, since a slug may
// itself hold dashes and digits. Trunk claims never match. The result points into the snapshot,
// which must outlive it.
std::optional<OverlapPair> find_overlap_pair(const Snapshot& snap, std::string_view id) {
  for (const auto& p : snap.projects) {
    if (p.name.empty()) continue;
    std::string slug = slugify(p.name);
    for (const auto& c : p.claims) {
      if (c.trunk || !c.b) continue;
      uint64_t lo = std::min(c.a, *c.b), hi = std::max(c.a, *c.b);
      if (pair_id(slug, lo, hi) == id) return OverlapPair{&p, lo, hi};
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> landing_overlap_answer(const Project& project, uint64_t smaller,
                                                               uint64_t larger, std::string_view choice,
                                                               const std::string& answered_at) {
  std::optional<uint64_t> first;
  if (choice != "open-both") {
    // Twelve is "land-" (5) plus one digit plus "-first" (6). Without the size test "land-first"
    // would pass both other tests by sharing its dash, and the length below would wrap.
    // "land-42-first" has 13 characters and yields the two of "42".
    if (choice.size() < 12 || !choice.starts_with("land-") || !choice.ends_with("-first"))
      return std::unexpected("This choice does not belong to this question.");
    first = positive_number(choice.substr(5, choice.size() - 11));
    if (!first || (*first != smaller && *first != larger))
      return std::unexpected("This choice does not belong to this question.");
  }
  // The commits go in the same order as the pair, smaller task first, and tie the answer to the
  // state of both tasks. If either is unknown, no answer is made.
  Json heads = Json::array();
  for (uint64_t n : {smaller, larger}) {
    const Entry* e = first_entry(project, n);
    if (!e || !e->head_sha)
      return std::unexpected("The Landing host has not named the latest commit of !" + std::to_string(n) +
                             " yet. Try again in a moment.");
    heads.push_back(*e->head_sha);
  }
  Json answer{{"schema", "needsyou-answer-1"},
              {"project", project.name},
              {"pair", Json{smaller, larger}},
              {"heads", std::move(heads)},
              {"choice", first ? "land-first" : "open-both"}};
  // Present only for "land-first"; an "open-both" answer has no such field.
  if (first) answer["first"] = *first;
  answer["answered_at"] = answered_at;
  std::string bytes = json::dump(answer);
  if (bytes.size() > 4096) return std::unexpected("The answer is too large for the Landing host.");
  return bytes;
}

// Expects the state folder to exist already and creates just the two levels below it. The bytes go
// to a temporary file that is then renamed, so a reader looking for the final name never meets a
// half-written answer.
std::expected<fs::path, std::string> write_landing_answer(const fs::path& state, std::string_view bytes) {
  struct stat st{};
  if (::lstat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(kNotStarted);
  fs::path folder = state / "needs-you";
  TRY(ensure_answer_folder(folder));
  folder /= "answers";
  TRY(ensure_answer_folder(folder));
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, digest, sizeof digest);
  // Eight digest bytes make 16 hex digits, and the last snprintf puts the closing zero in the 17th
  // place. Equal bytes get the same name, but the time inside the answer normally makes a repeated
  // choice a new file.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::string name = std::string(hex) + ".json";
  std::string temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  // The folder is opened without following a link, so the file lands in the
  // folder that was just checked.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(kWriteFailed);
  UniqueFd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(kWriteFailed);
  size_t done = 0;
  // A write may take just part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is retried; any other failure removes the temporary file.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      discard_answer_temp(dir.get(), temp);
      return std::unexpected(kWriteFailed);
    }
    done += static_cast<size_t>(n);
  }
  // The order matters: the data is flushed and the close checked before the rename gives the file
  // its final name. release() hands the descriptor over, so it is not closed a second time when
  // `file` goes out of scope.
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0 ||
      ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    discard_answer_temp(dir.get(), temp);
    return std::unexpected(kWriteFailed);
  }
  return folder / name;
}

std::expected<void, std::string> landing_answer_body(const std::string& id, const std::string& choice) {
  auto path = local_status_path();
  if (!path) return std::unexpected("The Landing host is not set up on this computer.");
  // Read anew so that the answer rests on the current claims and commits, not on those shown when
  // the question was asked. `read` must stay alive to the end, as the pair points into it.
  OverlapRead read = read_local_landing_status(*path, now_nanos());
  if (auto* e = std::get_if<std::string>(&read)) return std::unexpected(*e);
  auto* snap = std::get_if<Snapshot>(&read);
  if (!snap) return std::unexpected(kNoLonger);
  auto pair = find_overlap_pair(*snap, id);
  if (!pair) return std::unexpected("The two tasks no longer change the same code.");
  auto bytes = TRY(landing_overlap_answer(*pair->project, pair->smaller, pair->larger, choice, utc_micros_text()));
  if (!path->has_parent_path()) return std::unexpected(kNotStarted);
  TRY(write_landing_answer(path->parent_path(), bytes));
  return {};
}

std::expected<void, Failure> landing_open_body(HostFileService& host_files, const std::string& id, uint64_t number,
                                               const std::optional<std::string>& host_arg) {
  OverlapRead read;
  if (host_arg) {
    // A given host may still normalize to none, which means this computer.
    auto host = TRY(normalize_host_arg(host_arg));
    read = host ? read_host_landing_status(host_files, *host, now_millis()) : load_landing_host_status();
  } else {
    read = load_landing_host_status();
  }
  if (auto* e = std::get_if<std::string>(&read)) return std::unexpected(*e);
  auto* snap = std::get_if<Snapshot>(&read);
  if (!snap) return std::unexpected(kNoLonger);
  const Entry* found = nullptr;
  for (const auto& p : snap->projects) {
    if (p.name.empty() || found) continue;
    std::string slug = slugify(p.name);
    for (const auto& c : p.claims) {
      std::string cid;
      if (c.trunk) cid = trunk_id(slug, c.a);
      else if (c.b) cid = pair_id(slug, std::min(c.a, *c.b), std::max(c.a, *c.b));
      else continue;
      // The id must match and the number must be one of that claim's own tasks, so a question
      // about 4 and 9 cannot open !7. For a trunk claim only its single task fits.
      if (cid != id || (number != c.a && !(!c.trunk && c.b && number == *c.b))) continue;
      if ((found = first_entry(p, number))) break;
      break;
    }
  }
  // Only a plain https link from the status reaches xdg-open, passed as an argument of its own. A
  // task not found, one without a link and one with another kind of link end in the same message.
  if (found && found->web_url && is_plain_https_url(*found->web_url)) {
    TRY(spawn_xdg_open(process::Command::argv("xdg-open", {*found->web_url})));
    return {};
  }
  return std::unexpected("The Landing host gives no link for !" + std::to_string(number) + ".");
}

}  // namespace ondrel::landing

/*
 * Picks cloud workers out of a machine's worker book and retires them, through a remote shell when
 * the machine has a label and through the local one when it has none. The book's text becomes
 * Worker records, one of two choosers (idle workers for the janitor, tagged ones for a closed
 * session) narrows them to ids, and MachineHandler retires those. Sessions and workers are tied by
 * an eight-character tag hashed from the session id and put at the end of the role, so the
 * functions that make, read and compare it must agree on its form.
 */
#include "features/host_hygiene/workers.hpp"

#include <blake3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/runners.hpp"
#include "features/host_hygiene/host_files.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel::host_hygiene {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_support_mu;
// The answer to whether the local program can retire workers, and when it was asked; empty until
// the first question.
std::optional<std::pair<bool, Clock::time_point>> g_support;  // this computer
std::mutex g_notice_mu;
// Labels already warned about, the empty label standing for this computer.
std::set<std::string> g_notice;

std::optional<std::string> opt_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool nonblank(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

// The host_app an agent program name stands for; none for a name not listed.
std::optional<std::string> host_app_of(std::string_view host) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"codex", "codex"},        {"codex-cli", "codex"},         {"codex-mcp-client", "codex"},
      {"claude", "claude-code"}, {"claude-code", "claude-code"}, {"claude code", "claude-code"},
      {"cursor", "cursor"},      {"cursor-agent", "cursor"},     {"cursor-vscode", "cursor"},
      {"gemini", "gemini-cli"},  {"gemini-cli", "gemini-cli"},   {"copilot", "copilot"},
      {"gh copilot", "copilot"}, {"github-copilot", "copilot"},  {"opencode", "opencode"}};
  // Blanks and ASCII case do not matter: " Codex-CLI " finds "codex".
  auto it = table.find(text::ascii_lower(text::trim(host)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> non_negative(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken whole, so those beyond the signed range survive; a signed one is
  // refused only below zero.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::string last_nonempty_line(std::string_view text) {
  std::string last;
  for (auto line : lines_of(text))
    if (!text::trim(line).empty()) last = std::string(text::trim(line));
  return last;
}

}  // namespace

// Makes text from outside fit for a one-line note. Invalid UTF-8 is replaced first so that the
// decoder steps over whole characters, then control characters go, then the ends are trimmed. `n`
// counts characters, not bytes: 80 two-byte characters stay whole at 160 bytes.
std::string clean_reason(std::string_view in, size_t n) {
  std::string kept;
  std::string lossy = text::utf8_lossy(in);
  for (size_t i = 0; i < lossy.size();) {
    auto step = text::decode_utf8(lossy, i);
    if (!text::is_control(step.cp)) kept.append(lossy, i, step.len);
    i += step.len;
  }
  std::string trimmed(text::trim(kept));
  // Cut at a character boundary after n characters.
  size_t count = 0, i = 0;
  while (i < trimmed.size() && count < n) {
    i += text::decode_utf8(trimmed, i).len;
    ++count;
  }
  return trimmed.substr(0, i);
}

// Blanks around the id do not change the tag, and a blank id has none.
std::optional<std::string> session_agent_tag(std::string_view session_id) {
  std::string_view id = text::trim(session_id);
  if (id.empty()) return std::nullopt;
  // The prefix is part of what is hashed; changing it changes every tag, and workers registered
  // under the old tags would no longer match their sessions.
  std::string input = "ondrel.cloud.session-agent.v1|" + std::string(id);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  uint8_t d[32];
  blake3_hasher_finalize(&h, d, sizeof d);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  uint64_t bits = 0;
  // The first five bytes of the hash make 40 bits, which split into eight groups of five, highest
  // first, each picking one of 32 characters. Bytes 0, 0, 0, 0, 31 would give "aaaaaaa7".
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | d[i];
  std::string tag;
  for (int i = 7; i >= 0; --i) tag += kAlphabet[(bits >> (i * 5)) & 31];
  return tag;
}

// The prefix is followed by 1 to 36 lowercase letters or digits. Ids are put unquoted into shell
// lines, so admitting a space or a shell sign here would change the commands that are run.
bool is_worker_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 40 || !id.starts_with("wkr_")) return false;
  for (char c : id.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Turns a free role name into lowercase ASCII words joined by single dashes: "Code  Review!"
// becomes "code-review-" in the loop and "code-review" after the strip. A name with no usable
// character becomes "general".
std::string role_slug(std::string_view role) {
  std::string s;
  for (char c : text::unicode_lower(role)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s += c;
    else if (s.empty() || s.back() != '-') s += '-';
  }
  size_t a = s.find_first_not_of('-');
  s = a == std::string::npos ? std::string() : s.substr(a);
  while (!s.empty() && s.back() == '-') s.pop_back();
  // The cut can fall just after a dash, which is why trailing dashes are stripped a second time.
  if (s.size() > 32) s.resize(32);
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s.empty() ? "general" : s;
}

std::string short_role_slug(std::string_view role) {
  std::string s = role_slug(role);
  // 22 characters, "-s" and the eight of the tag come to 32, the limit role_slug keeps to.
  if (s.size() > 22) s.resize(22);
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// Reads the tag back from the end of a role: "general-sabcd2345" gives "abcd2345", while
// "db-services" gives none because only seven characters follow its "-s".
std::optional<std::string> role_tag(std::string_view role) {
  size_t at = role.rfind("-s");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tag = role.substr(at + 2);
  if (tag.size() != 8) return std::nullopt;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return std::nullopt;
  return std::string(tag);
}

// A text that is not the expected JSON gives no workers, and an entry without a valid id is passed
// over without losing the others.
std::vector<Worker> parse_worker_book(std::string_view text) {
  std::vector<Worker> out;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return out;
  auto workers = doc->find("workers");
  if (workers == doc->end() || !workers->is_array()) return out;
  for (const auto& e : *workers) {
    if (!e.is_object()) continue;
    auto id = opt_string(e, "worker_id");
    if (!id || !is_worker_id(*id)) continue;
    Worker w{*id, opt_string(e, "host_app").value_or(""), opt_string(e, "role").value_or(""), 0};
    // The last attachment counts before the registration. With neither, the time stays 0 and the
    // worker looks idle since 1970.
    if (auto t = non_negative(e, "last_attached")) w.time = *t;
    else if (auto r = non_negative(e, "registered_at")) w.time = *r;
    out.push_back(std::move(w));
  }
  return out;
}

// Tells whether a live agent described by `keep` may be using this worker, in which case it must
// not be retired.
bool keep_matches(const Keep& keep, const Worker& worker) {
  if (nonblank(keep.host))
    if (auto app = host_app_of(*keep.host); app && worker.host_app != *app) return false;
  const std::string role = keep.role.value_or("");
  if (nonblank(keep.session)) {
    auto tag = session_agent_tag(*keep.session);
    // With a session given, only that session's own worker matches: role "Code Review" and tag
    // "abcd2345" need exactly "code-review-sabcd2345".
    return tag && worker.role == short_role_slug(role) + "-s" + *tag;
  }
  // Without a session, the plain role matches, and below so does the same role carrying the tag of
  // whichever session.
  if (worker.role == role_slug(role)) return true;
  if (role_tag(worker.role)) {
    size_t at = worker.role.rfind("-s");
    return worker.role.substr(0, at) == short_role_slug(role);
  }
  return false;
}

// True for a worker idle beyond the limit that no live agent keeps and whose tag, if it has one,
// belongs to no listed session.
bool janitor_worker_candidate(uint64_t now, uint64_t idle_limit, const std::vector<Keep>& keeps,
                              const std::set<std::string>& session_tags, const Worker& worker) {
  if (worker.host_app == "ondrel" || !is_worker_id(worker.worker_id)) return false;
  // A time ahead of `now` counts as no idle time; the unsigned subtraction would otherwise wrap to
  // a huge value.
  uint64_t idle = worker.time > now ? 0 : now - worker.time;
  // Exactly the limit is not enough: with 86400000, a worker idle for 86400000 ms stays and one at
  // 86400001 may go.
  if (idle <= idle_limit) return false;
  for (const auto& k : keeps)
    if (keep_matches(k, worker)) return false;
  auto tag = role_tag(worker.role);
  return !tag || !session_tags.contains(*tag);
}

// Chooses by tag instead of idle time, so workers without a tag are never taken here. The ids keep
// the order of the book.
std::vector<std::string> select_session_workers(const std::vector<Worker>& book, std::string_view tag,
                                                uint64_t closed_at, const std::vector<Keep>& keeps) {
  std::vector<std::string> chosen;
  for (const auto& w : book) {
    // A worker attached after the session closed is in use again and is left alone.
    if (w.host_app == "ondrel" || !is_worker_id(w.worker_id) || w.time > closed_at) continue;
    auto t = role_tag(w.role);
    if (!t || *t != tag) continue;
    bool kept = false;
    for (const auto& k : keeps) kept = kept || keep_matches(k, w);
    // An id listed twice in the book is chosen once, so it is not retired and counted twice.
    if (kept || std::find(chosen.begin(), chosen.end(), w.worker_id) != chosen.end()) continue;
    chosen.push_back(w.worker_id);
  }
  return chosen;
}

// ---------------------------------------------------------------- machines

MachineHandler::MachineHandler(const std::optional<std::string>& machine) {
  // No value, an empty name and "local" all leave the label empty, which every method here reads
  // as this computer.
  if (machine && !machine->empty() && *machine != "local") label_ = *machine;
}

// Builds one script for all the ids, so a host is contacted once. Each id gets two tries two
// seconds apart and prints a single "@@ok" or "@@fail" line, the latter with the last line of the
// error cut to 160; read_retire_answer depends on these marks.
std::string host_retire_script(const std::vector<std::string>& ids) {
  const std::string w = joined_ids(ids, is_worker_id);
  std::string s = "for w in " + w + "; do\n";
  s += "  if e=$(ondrel cloud worker retire \"$w\" 2>&1); then echo \"@@ok $w\"; continue; fi\n";
  s += "  sleep 2\n";
  s += "  if e=$(ondrel cloud worker retire \"$w\" 2>&1); then echo \"@@ok $w\"; else echo \"@@fail $w $(printf "
       "'%s' \"$e\" | tail -n 1 | cut -c1-160)\"; fi\n";
  s += "done\n";
  return s;
}

// Judges by the ids asked for, not by what was printed. An id with no line of its own, as when the
// script was cut short, counts as failed with "no answer", and an "@@ok" wins over an "@@fail" for
// the same id.
RetireAnswer read_retire_answer(std::string_view out, const std::vector<std::string>& ids) {
  std::set<std::string> ok;
  std::map<std::string, std::string> fail;
  for (auto raw : lines_of(out)) {
    std::string_view line = text::trim(raw);
    if (line.starts_with("@@ok ")) {
      ok.insert(std::string(line.substr(5)));
    } else if (line.starts_with("@@fail ")) {
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      // Without a space `sp` is npos, so the whole rest is taken as the id and the reason stays
      // empty.
      std::string id(rest.substr(0, sp));
      fail.emplace(id, sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1)));
    }
  }
  RetireAnswer answer;
  for (const auto& id : ids) {
    if (ok.contains(id)) continue;
    auto it = fail.find(id);
    answer.failed.emplace_back(id, it == fail.end() ? "no answer" : it->second);
  }
  return answer;
}

Listing read_host_listing(std::string_view out) {
  Listing listing;
  size_t at = out.find("@@book\n");
  std::string_view before = at == std::string_view::npos ? out : out.substr(0, at);
  // Seven is the length of the mark with its line break. Without the mark the book stays empty.
  if (at != std::string_view::npos) listing.book = std::string(out.substr(at + 7));
  // Only lines before the mark are searched, so nothing inside the book can pass for the retire
  // mark.
  for (auto line : lines_of(before))
    if (text::trim(line) == "@@retire") listing.can_retire = true;
  return listing;
}

std::expected<Listing, std::string> MachineHandler::list_workers() const {
  if (!label_.empty()) {
    if (!is_valid_host_name(label_)) return std::unexpected("invalid host");
    std::string s = "if ondrel cloud --help 2>&1 | grep -q 'cloud worker.*retire'; then echo @@retire; fi\n";
    s += "echo @@book\n";
    s += "f=\"${ONDREL_DATA_DIR:-$HOME/.local/share/ondrel}/cloud/workers.json\"\n";
    // The closing `true` lets the script succeed on a host without a book, where the file test
    // would otherwise leave a failing status.
    s += "[ -f \"$f\" ] && head -c 262144 \"$f\"\ntrue\n";
    auto ran = TRY(sentence_only(run_host_bash(label_, s, 20s)));
    return read_host_listing(text::utf8_lossy(ran.out));
  }
  Listing listing;
  {
    auto text = read_file(ondrel_data_dir() / "cloud" / "workers.json", kBookMaxBytes);
    if (!text) {
      if (text.error() == EFBIG) return std::unexpected("workers.json is larger than a book can be");
      int err = text.error();
      // A folder under the name is refused as no regular file; the system's
      // read of it would say it is a directory.
      std::error_code ec;
      if (err == EINVAL && std::filesystem::is_directory(ondrel_data_dir() / "cloud" / "workers.json", ec))
        err = EISDIR;
      // A missing book is a normal state and reads as empty; other read errors fail the listing.
      if (err != ENOENT) return std::unexpected(std::string(std::strerror(err)));
    } else {
      listing.book = std::move(*text);
    }
  }
  {
    // The lock is let go before the help command runs, so a slow shell does not hold up other
    // callers. Two of them may then both ask, and the later answer stays.
    std::lock_guard lk(g_support_mu);
    if (g_support && Clock::now() - g_support->second < 1800s) {
      listing.can_retire = g_support->first;
      return listing;
    }
  }
  bool can = false;
  if (auto help = run_ondrel_shell_line("ondrel cloud --help 2>&1", home_dir_or_root())) {
    // The lines are views of the text, which must outlive the loop.
    const std::string said = help->stdout_bytes + "\n" + help->stderr_bytes;
    for (auto line : lines_of(said))
      if (line.find("cloud worker") != std::string_view::npos && line.find("retire") != std::string_view::npos)
        can = true;
  }
  std::lock_guard lk(g_support_mu);
  // A help command that could not be run is stored as "cannot retire" as well, and holds for the
  // same 30 minutes.
  g_support = std::pair{can, Clock::now()};
  listing.can_retire = can;
  return listing;
}

RetireAnswer MachineHandler::retire_workers(const std::vector<std::string>& ids) const {
  if (!label_.empty()) {
    // The time allowed grows with the work: four ids get 30 + 6 * 4 = 54 seconds.
    const auto limit = std::chrono::seconds(30 + 6 * ids.size());
    auto ran = run_host_bash(label_, host_retire_script(ids), limit);
    // This second try is for a script that could not be run at all; failures of single ids were
    // already retried inside it. Failing again gives a whole failure, with no list of ids.
    if (!ran) {
      std::this_thread::sleep_for(2s);
      ran = run_host_bash(label_, host_retire_script(ids), limit);
      if (!ran) return {ran.error().sentence, {}};
    }
    return read_retire_answer(text::utf8_lossy(ran->out), ids);
  }
  RetireAnswer answer;
  // Here each id runs on its own, so a local answer never holds a whole failure. The reason kept
  // is that of the second try.
  for (const auto& id : ids) {
    std::string reason;
    bool retired = false;
    for (int attempt = 0; attempt < 2 && !retired; ++attempt) {
      if (attempt == 1) std::this_thread::sleep_for(2s);
      // Only ids of the worker form reach this line: letters and digits.
      auto out = run_ondrel_shell_line("ondrel cloud worker retire " + id + " 2>&1", home_dir_or_root());
      if (!out) {
        reason = out.error();
      } else if (out->success) {
        retired = true;
      } else {
        std::string last = last_nonempty_line(out->stdout_bytes + "\n" + out->stderr_bytes);
        reason = last.empty() ? "failed" : clean_reason(last, 160);
      }
    }
    if (!retired) answer.failed.emplace_back(id, reason);
  }
  return answer;
}

void warn_no_retire(const std::string& label) {
  std::lock_guard lk(g_notice_mu);
  // The insert succeeds once per label, so repeated passes do not fill the log with the same line.
  if (!g_notice.insert(label).second) return;
  log_line("hygiene", "Ondrel on %s has no `cloud worker retire` yet; workers are not retired there until it does",
           label.empty() ? "this machine" : label.c_str());
}

// Retires the workers tagged for one session that has closed, sparing those a live agent keeps.
// Trouble on the way is told in the result: `skipped` when nothing could be tried, `failed` when
// retiring did not work.
RetireResult retire_session_workers(const std::optional<std::string>& machine, const std::string& session,
                                    const std::vector<Keep>& keeps, std::optional<uint64_t> closed_at) {
  const auto started = Clock::now();
  // Without a closing time the present is used, so workers attached up to this moment qualify.
  const uint64_t closed = closed_at.value_or(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  RetireResult result;
  auto& retired = result.retired;
  auto& failed = result.failed;
  auto& skipped = result.skipped;
  // Every return goes through here, so the time spent is filled in on the early ways out too.
  auto finish = [&] {
    result.ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return result;
  };
  auto tag = session_agent_tag(session);
  if (!tag) return finish();
  MachineHandler handler(machine);
  auto listing = handler.list_workers();
  if (!listing) {
    skipped = listing.error();
    return finish();
  }
  auto chosen = select_session_workers(parse_worker_book(listing->book), *tag, closed, keeps);
  // Comes before the support check, so a session without workers is not reported as unsupported.
  if (chosen.empty()) return finish();
  if (!listing->can_retire) {
    warn_no_retire(handler.label());
    skipped = "unsupported";
    return finish();
  }
  auto answer = handler.retire_workers(chosen);
  const std::string shown = handler.shown();
  if (answer.whole_failure) {
    log_line("hygiene", "retiring %zu worker(s) on %s failed twice: %s", chosen.size(), shown.c_str(),
             answer.whole_failure->c_str());
    failed = chosen.size();
    return finish();
  }
  std::set<std::string> failed_ids;
  for (const auto& [id, reason] : answer.failed) {
    log_line("hygiene", "retiring %s on %s failed twice: %s", id.c_str(), shown.c_str(), reason.c_str());
    failed_ids.insert(id);
  }
  std::string joined;
  // What was chosen and did not fail is taken as retired, in the order chosen.
  for (const auto& id : chosen) {
    if (failed_ids.contains(id)) continue;
    retired.push_back(id);
    joined += (joined.empty() ? "" : " ") + id;
  }
  failed = answer.failed.size();
  if (!joined.empty()) log_line("hygiene", "session closed on %s: retired %s", shown.c_str(), joined.c_str());
  return finish();
}

// The two locks are taken one after the other and never held together, so no lock order arises.
void reset_worker_state_for_tests() {
  {
    std::lock_guard lk(g_support_mu);
    g_support.reset();
  }
  std::lock_guard lk(g_notice_mu);
  g_notice.clear();
}

}  // namespace ondrel::host_hygiene

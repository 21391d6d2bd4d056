/*
 * Adds the failed jobs and short, masked log excerpts to requests whose pipeline failed or was
 * canceled. read_failed_jobs asks the forge for a job list through the call it is given,
 * choose_jobs ranks and limits the entries, and log_tail reduces each log to its telling lines.
 * Results are kept in a process-wide cache under a mutex that is not held while the forge is
 * asked. Passing failures are not cached, and sign-in failures are cached only for a limited time.
 */
#include "features/pipelines/pipeline_jobs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>

#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::pipelines {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---- job logs

std::string clip_error_text(const Json& value) {
  // Anything but a string gives an empty text, which callers take as the sign to try another
  // field.
  if (!value.is_string()) return {};
  std::string_view in = value.get_ref<const std::string&>();
  std::string kept;
  size_t i = 0, count = 0;
  while (i < in.size() && count < 200) {
    size_t from = i;
    // next_code_point moves i past one character, so the limit of 200 counts characters and no
    // UTF-8 sequence is cut. Control characters are dropped without being counted.
    char32_t c = text::next_code_point(in, i);
    if (text::is_control(c)) continue;
    kept.append(in.substr(from, i - from));
    ++count;
  }
  return std::string(text::trim(text::utf8_lossy(kept)));
}

// "status" decides whenever it is a string; "state" is read only otherwise. A "status" of
// "success" beside a "state" of "failure" is therefore not selected.
bool ci_state_predicate(const Json& status) {
  if (!status.is_object()) return false;
  auto it = status.find("status");
  if (it == status.end() || !it->is_string()) it = status.find("state");
  if (it == status.end() || !it->is_string()) return false;
  return *it == "error" || *it == "failure";
}

// The number is a rank for choose_jobs, lowest first: 0 for a failure, 1 for a failure the
// pipeline allows, 2 for a canceled job. None leaves the job out.
std::optional<int> gitlab_job_selected(const Json& job) {
  if (!job.is_object()) return std::nullopt;
  auto it = job.find("status");
  if (it == job.end() || !it->is_string()) return std::nullopt;
  if (*it == "failed") {
    auto allow = job.find("allow_failure");
    // A missing or non-boolean allow_failure counts as not allowed, so the job gets the front
    // rank.
    return allow != job.end() && allow->is_boolean() && allow->get<bool>() ? 1 : 0;
  }
  if (*it == "canceled") return 2;
  return std::nullopt;
}

// Ranks as for GitLab, but with two levels. A run still in progress has no text as its conclusion
// and is left out. GitHub spells "cancelled" with two l's, unlike GitLab.
std::optional<int> github_run_selected(const Json& run) {
  if (!run.is_object()) return std::nullopt;
  auto it = run.find("conclusion");
  if (it == run.end() || !it->is_string()) return std::nullopt;
  if (*it == "failure" || *it == "timed_out" || *it == "action_required" || *it == "startup_failure") return 0;
  if (*it == "cancelled") return 1;
  return std::nullopt;
}

// A name with a leading dash would be read as an option. Scripts that npm itself runs around
// another one are refused as well.
bool npm_script_runnable(const Json& scripts, const std::string& name, const Json& value) {
  if (!value.is_string() || name.empty() || name.front() == '-') return false;
  auto other = [&](std::string_view rest) { return scripts.is_object() && scripts.contains(std::string(rest)); };
  // "pretest" is refused when "test" exists, because npm runs it along with that script; "prepare"
  // stays runnable as long as there is no "pare".
  if (name.starts_with("pre") && other(std::string_view(name).substr(3))) return false;
  if (name.starts_with("post") && other(std::string_view(name).substr(4))) return false;
  return true;
}

namespace {

using secret_redaction::Ranges;

// The ranges must be sorted and must not overlap; their ends are exclusive. The only candidate is
// the last range that starts at or before the position: with 2-5 and 8-9, position 4 is inside and
// 5 is not.
bool inside(const Ranges& ranges, size_t at) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), at, [](size_t a, const auto& r) { return a < r.first; });
  return it != ranges.begin() && at < std::prev(it)->second;
}

// One redraw segment of a log line without tabs, escape sequences and
// control characters, trimmed. Each masked range of it (in order) becomes
// the marker whole; sources, when asked for, gets the segment offset of
// each byte kept (npos for a marker's).
std::string clean_segment(std::string_view seg, const Ranges& masked = {}, std::vector<size_t>* sources = nullptr) {
  std::string out;
  std::vector<size_t> from_at;
  // Adds one source entry for each byte added to out. The cut after trimming relies on the two
  // having the same length.
  auto keep = [&](std::string_view piece, size_t at) {
    out.append(piece);
    if (sources)
      for (size_t k = 0; k < piece.size(); ++k) from_at.push_back(at == std::string_view::npos ? at : at + k);
  };
  size_t i = 0, r = 0;
  while (i < seg.size()) {
    // A masked range goes as the marker, also one an escape sequence ran
    // into (from where the sequence ends).
    while (r < masked.size() && masked[r].second <= i) ++r;
    if (r < masked.size() && masked[r].first <= i) {
      keep(secret_redaction::kRedacted, std::string_view::npos);
      i = masked[r].second;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(seg[i]);
    if (c == '\t') {
      keep(" ", i);
      ++i;
    } else if (c == 0x1b) {
      if (i + 1 >= seg.size()) break;
      char next = seg[i + 1];
      // The character after the escape goes whole (it may take several bytes).
      i += 1;
      text::next_code_point(seg, i);
      // A control sequence runs up to a final byte from 64 to 126, so for ESC[0;31m everything
      // through the m is dropped and only the coloured text stays.
      if (next == '[') {
        while (i < seg.size() && !(seg[i] >= 64 && seg[i] <= 126)) ++i;
        if (i < seg.size()) ++i;
      } else if (next == ']') {
        // This kind of sequence, used for window titles and links, ends with a bell or with ESC
        // and a backslash. If neither comes, the rest of the segment is dropped.
        while (i < seg.size()) {
          if (seg[i] == '\a') {
            ++i;
            break;
          }
          if (seg[i] == 0x1b && i + 1 < seg.size() && seg[i + 1] == '\\') {
            i += 2;
            break;
          }
          ++i;
        }
      }
    } else {
      size_t from = i;
      char32_t cp = text::next_code_point(seg, i);
      if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
      keep(seg.substr(from, i - from), from);
    }
  }
  std::string_view trimmed = text::trim(out);
  if (sources) {
    // The distance between the two starts is what trimming took off the front. The offsets are cut
    // the same way, so that entry k still belongs to byte k of the result.
    size_t lead = static_cast<size_t>(trimmed.data() - out.data());
    sources->assign(from_at.begin() + lead, from_at.begin() + lead + trimmed.size());
  }
  return std::string(trimmed);
}

// What a terminal leaves of a log line after its redraws: the last segment
// after a carriage return (one outside the masked ranges) that is not
// blank once cleaned. Sources as for clean_segment, as offsets in the line.
std::string redrawn(std::string_view line, const Ranges& masked = {}, std::vector<size_t>* sources = nullptr) {
  // The last carriage return strictly before the position; the test for 0 keeps at - 1 from
  // wrapping around.
  auto before = [&](size_t at) { return at == 0 ? std::string_view::npos : line.rfind('\r', at - 1); };
  size_t seg_end = line.size();
  // Goes from the last segment towards the first. For "10%\r50%\rdone\r" the part after the final
  // return is blank, so "done" is taken. The first segment is returned even when blank, which ends
  // the loop.
  while (true) {
    size_t cr = before(seg_end);
    while (cr != std::string_view::npos && inside(masked, cr)) cr = before(cr);
    size_t seg_start = cr == std::string_view::npos ? 0 : cr + 1;
    Ranges in_seg;
    // Only ranges wholly within the segment count, moved to its own offsets: in a segment starting
    // at 10, the range 14-18 becomes 4-8.
    for (const auto& [a, b] : masked)
      if (a >= seg_start && b <= seg_end) in_seg.emplace_back(a - seg_start, b - seg_start);
    std::string chosen = clean_segment(line.substr(seg_start, seg_end - seg_start), in_seg, sources);
    if (!chosen.empty() || cr == std::string_view::npos) {
      // clean_segment counts from the segment's start, so the start is added. Entries of a marker
      // have no source byte and stay npos.
      if (sources)
        for (size_t& at : *sources)
          if (at != std::string_view::npos) at += seg_start;
      return chosen;
    }
    seg_end = cr;
  }
}

// A chosen line as the tail shows it, its credentials masked. The segment
// shown is the one the redraw leaves; the masking also reads the line as
// written, so that a value whose quotes hold a carriage return cannot leave
// its end in the clear in that segment.
std::string shown(std::string_view line, const std::string& chosen) {
  // chosen has to be what redrawn gives for this same line, because the offsets below are matched
  // to it byte by byte.
  Ranges hidden = secret_redaction::secret_ranges(line);
  if (hidden.empty()) return redact_secrets(chosen);
  std::vector<size_t> sources;
  // Called without masked ranges, this yields the text of chosen again, and with it the place in
  // the line that each of its bytes came from.
  redrawn(line, {}, &sources);
  const Ranges own = secret_redaction::secret_ranges(chosen);
  // The bytes of the segment that either masking takes, joined into ranges
  // of the segment; a range neither starts nor ends with a blank (a tab
  // before a value is no part of it).
  Ranges joined;
  // Neighbouring bytes grow one range and a gap starts a new one: bytes 3, 4, 5 and 9 become 3-6
  // and 9-10.
  for (size_t k = 0; k < sources.size(); ++k) {
    if (!inside(own, k) && !inside(hidden, sources[k])) continue;
    if (!joined.empty() && joined.back().second == k) joined.back().second = k + 1;
    else joined.emplace_back(k, k + 1);
  }
  for (auto& [a, b] : joined) {
    while (a < b && chosen[a] == ' ') ++a;
    while (b > a && chosen[b - 1] == ' ') --b;
  }
  return redact_secrets(secret_redaction::replace_ranges(chosen, joined));
}

}  // namespace

std::string log_tail(std::string_view bytes) {
  // A private key printed over several lines is masked whole first: line by
  // line its body would pass as ordinary text.
  std::string unkeyed;
  // The plain search comes first, so a log without these words is neither scanned for keys nor
  // copied.
  if (bytes.find("PRIVATE KEY") != std::string_view::npos)
    unkeyed = secret_redaction::replace_ranges(bytes, secret_redaction::redact_private_keys(bytes));
  // Only the last kLogLines kept lines matter, so read from the end, one
  // line at a time (a line break never sits inside a UTF-8 sequence).
  std::string_view all = unkeyed.empty() ? bytes : std::string_view(unkeyed);
  std::vector<std::string> kept;
  size_t end = all.size();
  while (kept.size() < kLogLines) {
    // For "a\nb" the first round finds the break at 1 and reads "b"; the second finds none, reads
    // "a" and stops. A final newline only yields one empty line, which is skipped.
    size_t nl = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line = text::utf8_lossy(all.substr(start, end - start));
    // Lines are chosen by their redrawn text, before any masking.
    std::string chosen = redrawn(line);
    if (!chosen.empty()) {
      std::string low = text::ascii_lower(chosen);
      // Plain substrings in lower case, so a line such as "0 errors" counts as well.
      if (low.find("error") != std::string::npos || low.find("failed") != std::string::npos ||
          low.find("denied") != std::string::npos)
        kept.push_back(shown(line, chosen));
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  // The lines were collected from the last to the first; this restores the order of the log.
  std::reverse(kept.begin(), kept.end());
  std::vector<std::string> lines;
  for (auto& r : kept) {
    // The ellipsis takes one character of the limit, so a shortened line has at most kLogLineChars
    // characters. Comparing byte sizes shows whether anything was cut.
    if (text::first_chars(r, kLogLineChars).size() < r.size()) r = text::first_chars(r, kLogLineChars - 1) + "\u2026";
    lines.push_back(std::move(r));
  }
  // Counts bytes, including the newline between two lines, just as the text is put together below.
  auto joined_size = [&](size_t from) {
    size_t n = 0;
    for (size_t k = from; k < lines.size(); ++k) n += lines[k].size() + (k > from ? 1 : 0);
    return n;
  };
  // The oldest lines are dropped first until the rest fits, so the end of the log survives.
  size_t from = 0;
  while (from < lines.size() && joined_size(from) > kLogBytes) ++from;
  std::string out;
  for (size_t k = from; k < lines.size(); ++k) {
    if (k > from) out += '\n';
    out += lines[k];
  }
  return out;
}

// The reason falls back from the description to the status and then to "failed", so it is not left
// empty.
forges::FailedJob gitea_failed_job(const Json& status) {
  forges::FailedJob j;
  auto field = [&](const char* key) { return status.is_object() && status.contains(key) ? status[key] : Json(); };
  j.name = clip_error_text(field("context"));
  j.reason = clip_error_text(field("description"));
  if (j.reason.empty()) j.reason = clip_error_text(field("status"));
  if (j.reason.empty()) j.reason = "failed";
  return j;
}

namespace {

// The outcome of one read, including its error. Without expires it holds until it is erased or the
// cache is emptied.
struct CachedJobs {
  std::vector<forges::FailedJob> jobs;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> expires;
};

// Guards the map; every use of jobs_cache() in this file has to hold it.
std::mutex g_jobs_mu;
std::map<std::string, CachedJobs>& jobs_cache() {
  static std::map<std::string, CachedJobs> cache;
  return cache;
}

constexpr size_t kCacheMax = 256;
// Ten minutes, after which a sign-in that has been repaired in the meantime is noticed.
constexpr auto kAuthLife = std::chrono::seconds(600);

// Reads a positive number with an optional plus sign: "+42" gives 42, while "0", "4a" and an empty
// text give none. Twenty digits are the most a 64-bit value can have.
std::optional<uint64_t> pipeline_number(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty() || id.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since the sum would wrap around silently. With n at
    // 1844674407370955161 a next digit of 5 just fits, and 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n == 0 ? std::nullopt : std::optional<uint64_t>(n);
}

// Accepts both cases but returns lower case, so the forge is asked with one spelling.
std::optional<std::string> head_commit(std::string_view sha) {
  if (sha.size() != 40) return std::nullopt;
  for (char c : sha)
    if (!is_hex(c)) return std::nullopt;
  return text::ascii_lower(sha);
}

// Zero, negative numbers, fractions and numbers written as text give none, and the job is then
// listed without a log.
std::optional<uint64_t> job_id(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find("id");
  if (it == obj.end() || (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() > 0)))
    return std::nullopt;
  auto v = forges::json_u64(*it);
  return v && *v != 0 ? v : std::nullopt;
}

// Returns a copy, or null when there is no such key, so the result can be tested without a further
// check. Do not keep pointers into it beyond its lifetime.
Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// A job together with the arguments that fetch its log; without them no log is asked for.
struct Chosen {
  forges::FailedJob job;
  std::optional<std::vector<std::string>> log_source;
};

// Collects the matching entries with their rank, sorts and limits them, and only then builds the
// jobs. An answer of an unexpected shape gives an empty list.
std::vector<Chosen> choose_jobs(const forges::ForgeOrigin& origin, const Json& value) {
  std::vector<std::pair<int, const Json*>> picked;
  std::vector<Chosen> out;
  switch (origin.kind) {
    case forges::ForgeKind::GitLab:
      if (value.is_array())
        for (const auto& j : value)
          if (auto k = gitlab_job_selected(j)) picked.emplace_back(*k, &j);
      break;
    case forges::ForgeKind::GitHub: {
      // runs is a copy used for the type check only. The loop goes over value itself, because
      // picked keeps pointers that must outlive this block.
      Json runs = field(value, "check_runs");
      if (runs.is_array())
        for (const auto& r : value["check_runs"])
          if (auto k = github_run_selected(r)) picked.emplace_back(*k, &r);
      break;
    }
    case forges::ForgeKind::Gitea: {
      Json statuses = field(value, "statuses");
      if (statuses.is_array())
        for (const auto& st : value["statuses"])
          if (ci_state_predicate(st) && picked.size() < kMaxJobs) picked.emplace_back(0, &st);
      break;
    }
  }
  // Sorting before the cut lets real failures push out canceled jobs. The sort is stable, so
  // entries of equal rank stay in the forge's order.
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (picked.size() > kMaxJobs) picked.resize(kMaxJobs);
  for (const auto& [kind, obj] : picked) {
    Chosen c;
    const Json& j = *obj;
    switch (origin.kind) {
      case forges::ForgeKind::GitLab:
        c.job.name = clip_error_text(field(j, "name"));
        c.job.stage = clip_error_text(field(j, "stage"));
        c.job.reason = clip_error_text(field(j, "failure_reason"));
        if (c.job.reason.empty()) c.job.reason = clip_error_text(field(j, "status"));
        if (auto id = job_id(j)) c.log_source = forges::gitlab_job_trace_args(origin.host, origin.path, *id);
        break;
      case forges::ForgeKind::GitHub: {
        c.job.name = clip_error_text(field(j, "name"));
        c.job.reason = clip_error_text(field(j, "conclusion"));
        Json app = field(j, "app");
        Json slug = field(app, "slug");
        // Only a run of GitHub Actions gets a log request; a check from another app is listed with
        // its conclusion alone.
        if (slug.is_string() && slug == "github-actions")
          if (auto id = job_id(j)) c.log_source = forges::gh_api_args(origin.path, *id);
        break;
      }
      case forges::ForgeKind::Gitea: c.job = gitea_failed_job(j); break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string run_error(const forges::ForgeRun& run) { return run ? forges::cli_error_text(*run) : run.error().sentence; }

}  // namespace

// Fills failed_jobs and jobs_error in the requests themselves, one request after another. Requests
// without a pipeline or pipeline id are left as they are.
void read_failed_jobs(const std::optional<std::string>& host, const std::string& cwd, const forges::ForgeOrigin& origin,
                      std::vector<forges::Mr>& requests, const forges::BoundForgeCall& call) {
  for (auto& r : requests) {
    if (!r.pipeline || r.pipeline->id.empty()) continue;
    forges::Pipeline& p = *r.pipeline;
    // The NUL bytes keep neighbouring parts from running together. The status is not in the key,
    // which is why the entry is erased below once it changes.
    std::string key = (host ? *host : std::string("local")) + '\0' + cwd + '\0' +
                      std::string(forges::forge_kind_name(origin.kind)) + '\0' + p.id + '\0' + p.sha;
    if (p.status != "failed" && p.status != "canceled") {
      std::lock_guard lock(g_jobs_mu);
      // A pipeline run again can keep its id. Forgetting the old result here means that a later
      // failure is read afresh.
      jobs_cache().erase(key);
      continue;
    }
    {
      std::lock_guard lock(g_jobs_mu);
      auto it = jobs_cache().find(key);
      // An entry past its time is not removed here; the next result worth remembering replaces it.
      if (it != jobs_cache().end() && (!it->second.expires || *it->second.expires > std::chrono::steady_clock::now())) {
        p.failed_jobs = it->second.jobs;
        p.jobs_error = it->second.error;
        continue;
      }
    }
    // The lock has been released by now, so slow forge calls hold up no other reader. Two callers
    // may read the same pipeline at once; the later one to store wins.
    std::vector<forges::FailedJob> jobs;
    std::optional<std::string> error;
    bool remember = true;
    std::optional<std::vector<std::string>> list_args;
    switch (origin.kind) {
      case forges::ForgeKind::GitLab:
        if (auto n = pipeline_number(p.id)) list_args = forges::gitlab_pipeline_jobs_args(origin.host, origin.path, *n);
        else error = "no pipeline id";
        break;
      case forges::ForgeKind::GitHub:
        // GitHub and Gitea are asked by commit and not by pipeline id, so a head that is not 40
        // hex digits ends in an error without a call.
        if (auto sha = head_commit(p.sha)) list_args = forges::github_check_runs_args(origin.path, *sha);
        else error = "no head commit";
        break;
      case forges::ForgeKind::Gitea:
        if (auto sha = head_commit(p.sha)) list_args = forges::tea_api_get_path(origin.path, *sha);
        else error = "no head commit";
        break;
    }
    if (list_args) {
      forges::ForgeRun run = call(*list_args);
      std::optional<Json> value;
      // A list cut at the output cap is no answer, as with any JSON read.
      if (run && run->ok() && !run->cut) value = forges::parse_json_text(process::utf8_lossy(run->out));
      if (!value) {
        // Names the first thing that went wrong: the tool did not run, it reported a failure, or
        // its output was cut or could not be parsed.
        std::string reason = !run         ? run.error().sentence
                             : !run->ok() ? forges::cli_error_text(*run)
                                          : "the job list was not JSON";
        error = "failed jobs not readable: " + redact_secrets(reason);
        if (forges::passing_failure(run)) remember = false;
      } else {
        for (auto& c : choose_jobs(origin, *value)) {
          if (c.log_source) {
            forges::ForgeRun log = call(*c.log_source);
            // A log that cannot be read does not drop its job; the error is shown in its place.
            // Unlike the list, a log cut at the output cap is still used.
            if (!log || !log->ok()) {
              c.job.log_error = redact_secrets(run_error(log));
              if (forges::passing_failure(log)) remember = false;
            } else {
              c.job.log = log_tail(log->out);
            }
          }
          jobs.push_back(std::move(c.job));
        }
      }
    }
    if (remember) {
      // One sign-in failure, in the list or in any single log, limits the life of the whole entry.
      bool auth = error && forges::is_auth_failure_text(*error);
      for (const auto& j : jobs) auth = auth || (j.log_error && forges::is_auth_failure_text(*j.log_error));
      // Takes copies, because jobs and error are moved into the pipeline further down.
      CachedJobs entry{jobs, error, std::nullopt};
      if (auth) entry.expires = std::chrono::steady_clock::now() + kAuthLife;
      std::lock_guard lock(g_jobs_mu);
      // At the limit the whole cache is emptied instead of a single entry; what is still needed is
      // read again on the next pass.
      if (jobs_cache().size() >= kCacheMax) jobs_cache().clear();
      jobs_cache()[key] = std::move(entry);
    }
    // The request gets its result even when it was not remembered, so a passing failure is shown
    // now and tried again next time.
    p.failed_jobs = std::move(jobs);
    p.jobs_error = std::move(error);
  }
}

void clear_failed_jobs_cache_for_tests() {
  std::lock_guard lock(g_jobs_mu);
  jobs_cache().clear();
}

}  // namespace ondrel::pipelines

/*
 * Builds records of a conversation's subagents from pairs of files in its subagents folder, a meta
 * file and a transcript, here or on a host. list_subagents finds the folder, picks the meta files
 * and has read_subagent_record join each with a summary of its transcript;
 * read_subagent_transcript gives the entries of a single one. Transcripts are read through the
 * path tail_host_file returns. Reader threads share the summary cache, so each access to it holds
 * g_summary_mu.
 */
#include "features/session_data/subagents.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/parallel.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/session_data/text_shaping.hpp"

namespace ondrel::session_data {

namespace {

constexpr uint64_t kMetaCap = 1048576;
// Compared before an insert: a map of 2000 entries still takes one more, and at 2001 the next
// store clears it all first.
constexpr size_t kSummaryCacheMax = 2000;

// A summary kept per transcript copy, valid while the file keeps its size
// and modification time.
struct SummaryEntry {
  // Size and time come from the stat of the original transcript, on the host if there is one, not
  // from the local copy.
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  SubagentSummary summary;
};

std::mutex g_summary_mu;
std::unique_ptr<std::map<std::string, SummaryEntry>> g_summaries;

// Reads a signed decimal at a fixed position. Text that is too short, or holds anything but digits
// after an optional sign, counts as 0 rather than as an error.
int64_t field(std::string_view ts, size_t from, size_t len) {
  if (ts.size() < from + len) return 0;
  std::string_view part = ts.substr(from, len);
  for (char c : part)
    if (static_cast<unsigned char>(c) >= 0x80) return 0;
  bool neg = false;
  size_t i = 0;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    neg = part[0] == '-';
    i = 1;
  }
  if (i >= part.size()) return 0;
  int64_t v = 0;
  for (; i < part.size(); ++i) {
    if (part[i] < '0' || part[i] > '9') return 0;
    v = v * 10 + (part[i] - '0');
  }
  return neg ? -v : v;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March so that the leap
// day comes last: 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 +
// 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void summarise_line(SubagentSummary& s, std::string_view line) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded()) return;
  // The first line with a usable timestamp sets the start, whatever its type. Malformed fields
  // read as 0, so a text without digits gives a time before 1970, which the test for a positive
  // value drops.
  if (s.started == 0)
    if (auto ts = text_member(j, "timestamp"); ts && ts->size() >= 19)
      if (int64_t ms = timestamp_ms(*ts); ms > 0) s.started = ms;
  auto type = text_member(j, "type");
  if (!type || *type != "assistant") return;
  const Json* content = nullptr;
  if (auto m = j.find("message"); m != j.end() && m->is_object())
    if (auto c = m->find("content"); c != m->end() && c->is_array()) content = &*c;
  if (!content) return;
  for (const auto& block : *content) {
    auto btype = text_member(block, "type");
    if (!btype) continue;
    if (*btype == "text") {
      auto t = text_member(block, "text");
      if (!t) continue;
      auto trimmed = text::trim(*t);
      // Blank text does not replace the last text already found.
      if (!trimmed.empty()) s.last_text = text::first_chars(trimmed, 600);
    } else if (*btype == "tool_use") {
      // Counts tool_use blocks, not lines: a message with two of them adds 2.
      s.steps += 1;
      auto name = text_member(block, "name");
      // A named constant lets both branches below yield a reference, so the input is not copied.
      static const Json kNull;
      auto input = block.find("input");
      s.last_tool = std::make_pair(name ? *name : std::string("tool"),
                                   tool_input_summary(input == block.end() ? kNull : *input));
    }
  }
}

// The summary of the whole file; empty when it cannot be read or is not
// UTF-8.
SubagentSummary summarise_file(const std::string& path) {
  SubagentSummary s;
  auto bytes = read_file(path);
  if (bytes && text::is_valid_utf8(*bytes)) summarise_lines(s, *bytes);
  return s;
}

const std::string* string_of(const Json& j, std::string_view key) { return text_member(j, key); }

}  // namespace

int64_t timestamp_ms(std::string_view ts) {
  int64_t ms = 0;
  // Milliseconds need three digits after the dot; a shorter fraction counts as 0.
  // "1970-01-02T00:00:01.250Z" gives 1 day, 1 second and 250 ms: 86401250.
  if (ts.size() > 20 && ts[19] == '.') ms = ts.size() >= 23 ? field(ts, 20, 3) : 0;
  int64_t days = days_from_civil(field(ts, 0, 4), field(ts, 5, 2), field(ts, 8, 2));
  return (days * 86400 + field(ts, 11, 2) * 3600 + field(ts, 14, 2) * 60 + field(ts, 17, 2)) * 1000 + ms;
}

void summarise_lines(SubagentSummary& s, std::string_view text) {
  for_each_line(text, false, [&s](std::string_view line) { summarise_line(s, line); });
}

Json SubagentRecord::to_json() const { return write_record(*this); }

std::optional<SubagentRecord> read_subagent_record(HostFileService& host_files, const HostArg& host,
                                                   const std::string& folder, const std::string& name) {
  // 16 is the 6 characters of the prefix plus the 10 of the suffix, so the subtraction below
  // cannot wrap. "agent-a1b2.meta.json" has 20 characters and yields the 4 of "a1b2".
  if (name.size() < 16 || !name.starts_with("agent-") || !name.ends_with(".meta.json")) return std::nullopt;
  const std::string id = name.substr(6, name.size() - 16);
  auto bytes = read_file_capped(host_files, host, join_path(folder, name), kMetaCap);
  if (!bytes || !*bytes) return std::nullopt;
  Json meta = Json::parse((*bytes)->begin(), (*bytes)->end(), nullptr, false);
  // A meta file that does not parse still gives a record, with its meta fields left at their
  // defaults.
  if (meta.is_discarded() || !meta.is_object()) meta = Json::object();
  const std::string transcript = join_path(folder, "agent-" + id + ".jsonl");
  // Taken before the content is fetched: if the transcript grows in between, the cached size is
  // the older one and the next call summarises again. The other order could keep an old summary
  // under the new size.
  StatRecord st = stat_path(host_files, host, transcript);
  if (!st.exists) return std::nullopt;
  auto local = tail_host_file(host_files, host, transcript);
  if (!local) return std::nullopt;

  std::optional<SubagentSummary> summary;
  {
    std::lock_guard lk(g_summary_mu);
    if (g_summaries)
      if (auto it = g_summaries->find(*local);
          it != g_summaries->end() && it->second.size == st.size && it->second.mtime_ms == st.mtime_ms)
        summary = it->second.summary;
  }
  if (!summary) {
    // The file is read without the lock, so other readers are not held up. Two threads may
    // summarise the same transcript; the later store replaces the earlier.
    summary = summarise_file(*local);
    std::lock_guard lk(g_summary_mu);
    if (!g_summaries) g_summaries = std::make_unique<std::map<std::string, SummaryEntry>>();
    else if (g_summaries->size() > kSummaryCacheMax) g_summaries->clear();
    (*g_summaries)[*local] = SummaryEntry{st.size, st.mtime_ms, *summary};
  }

  SubagentRecord r;
  r.agent_id = id;
  if (auto v = string_of(meta, "toolUseId")) r.tool_use_id = *v;
  if (auto v = string_of(meta, "description")) r.description = *v;
  if (auto v = string_of(meta, "agentType")) r.kind = *v;
  if (auto v = string_of(meta, "model")) r.model = *v;
  if (auto v = string_of(meta, "effort")) r.effort = *v;
  if (auto v = string_of(meta, "requestShape")) r.background = *v == "background";
  if (auto f = meta.find("finished"); f != meta.end() && f->is_boolean()) r.finished = f->get<bool>();
  // A negative or non-integer depth leaves the default in place.
  if (auto d = meta.find("spawnDepth"); d != meta.end()) {
    if (d->is_number_unsigned()) r.depth = d->get<uint64_t>();
    else if (d->is_number_integer() && d->get<int64_t>() >= 0) r.depth = static_cast<uint64_t>(d->get<int64_t>());
  }
  r.updated = st.mtime_ms;
  // Without a usable timestamp the modification time stands in, so the record still sorts by a
  // real time.
  r.started = summary->started > 0 ? static_cast<uint64_t>(summary->started) : r.updated;
  r.steps = summary->steps;
  r.last_tool = summary->last_tool;
  r.last_text = summary->last_text;
  return r;
}

std::optional<std::string> subagents_folder(HostFileService& host_files, const HostArg& host,
                                            const std::string& project, const std::string& conversation) {
  // Here the folder is derived from the transcript's path, so there is none without a transcript:
  // "/p/ab.jsonl" gives "/p/ab/subagents".
  if (!host) {
    auto transcript = local_transcript_path(project, conversation);
    if (!transcript) return std::nullopt;
    std::string base = transcript->substr(0, transcript->size() - 6);  // without ".jsonl"
    return base + "/subagents";
  }
  // On a host the id becomes a piece of the path, so its form is checked first. The transcript
  // itself is not looked up.
  if (!is_transcript_id(conversation)) return std::nullopt;
  auto root = host_projects_dir(host_files, *host);
  if (!root) return std::nullopt;
  // Piece by piece: an empty folder name leaves the id inside the root.
  return join_path(join_path(join_path(*root, project_folder_name(project)), conversation), "subagents");
}

std::vector<SubagentRecord> list_subagents(HostFileService& host_files, const HostArg& host, const std::string& project,
                                           const std::string& conversation) {
  std::vector<SubagentRecord> out;
  auto folder = subagents_folder(host_files, host, project, conversation);
  if (!folder) return out;
  auto entries = hostfs_list_dir(host_files, host, *folder);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (e.name.size() >= 10 && e.name.starts_with("agent-") && e.name.ends_with(".meta.json")) names.push_back(e.name);
  if (!host) {
    for (const auto& n : names)
      if (auto r = read_subagent_record(host_files, host, *folder, n)) out.push_back(std::move(*r));
  } else {
    // Each record costs three host requests: one thread per record, all
    // started before the first is awaited; the listing's order is kept. A
    // reader that could not start or failed gives no record.
    std::vector<ThreadHandle<std::optional<SubagentRecord>>> readers;
    // The readers hold references to the host and the local folder name, so they must be finished
    // before this function returns.
    readers.reserve(names.size());
    for (const auto& n : names)
      if (auto r = spawn_thread(
              [&host_files, &host, &folder, n] { return read_subagent_record(host_files, host, *folder, n); }))
        readers.push_back(std::move(*r));
    out = collect_reader_results(std::move(readers));
  }
  // Newest start first; records with equal starts keep the listing's order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.started > b.started; });
  return out;
}

SharedView read_subagent_transcript(HostFileService& host_files, const HostArg& host, const std::string& project,
                                    const std::string& conversation, const std::string& agent_id, size_t limit) {
  if (agent_id.empty()) return nullptr;
  // Letters and digits only, so the id cannot add a separator or ".." to the path below.
  for (char c : agent_id)
    if (!text::is_ascii_alnum(c)) return nullptr;
  auto folder = subagents_folder(host_files, host, project, conversation);
  if (!folder) return nullptr;
  std::string path = join_path(*folder, "agent-" + agent_id + ".jsonl");
  auto local = tail_host_file(host_files, host, path);
  if (!local) return nullptr;
  // The last argument is true here, unlike in transcript_body, which leaves side chains out.
  return read_transcript_entries(*local, project, conversation, limit, true);
}

void reset_subagent_cache_for_tests() {
  // After this the next summary stored creates the map anew.
  std::lock_guard lk(g_summary_mu);
  g_summaries.reset();
}

}  // namespace ondrel::session_data

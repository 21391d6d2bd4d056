/*
 * Builds the usage figures of one conversation from two sources: the calls and hints counted in
 * its transcript, and the statistics documents the companion tool gives for a session. The
 * transcript is read first; the statistics then add token sums and may replace the hints. When the
 * conversation's own key yields no document, those of the recently known ids are added up instead.
 * Statistics answers, failed ones included, are shared between threads through a short-lived cache
 * behind one mutex.
 */
#include "features/companion/usage/usage.hpp"

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>

#include "base/places.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/usage/today.hpp"
#include "features/companion/usage/transcript_scan.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

struct StatsEntry {
  std::chrono::steady_clock::time_point at;
  Json answer;
};
std::mutex g_stats_mu;
std::map<std::string, StatsEntry> g_stats;

bool companion_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

// Keeps unknown apart from zero: 0 gives 0, while -1, 2.5, a string or null give nothing.
std::optional<uint64_t> usage_whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The value down a path of object keys; a path that runs into anything but
// an object (a list, a number, a missing key) reads as absent.
const Json& at(const Json& doc, std::initializer_list<const char*> keys) {
  // Static, because the function returns a reference and needs something that outlives the call
  // when the path is absent. Otherwise the reference points into `doc`, which must outlive its
  // use.
  static const Json absent;
  const Json* v = json::member_at(doc, keys);
  return v ? *v : absent;
}

bool is_stats_doc(const Json& answer) {
  return answer.is_object() && answer.value("state", Json()) == Json("ok") && answer.contains("doc") &&
         answer["doc"].is_object() && answer["doc"].value("kind", Json()) == Json("session.stats");
}

void fill_scan(SessionUsage& u, TranscriptUsage t) {
  u.found = t.found;
  u.reads = t.counts.reads;
  u.searches = t.counts.searches;
  u.shell = t.counts.shell;
  u.recalls = t.counts.recalls;
  u.edits = t.counts.edits;
  u.other = t.counts.other;
  u.kept_out = t.counts.kept_out;
  u.all_calls = t.counts.all_calls;
  u.waste = std::move(t.waste);
}

std::optional<std::string> text_or_none(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

bool claude_session_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

std::vector<std::string> recent_known_ids(const std::vector<std::string>& known) {
  std::vector<std::string> ok;
  for (const auto& id : known)
    if (companion_id_ok(id)) ok.push_back(id);
  // Unfit ids are gone before the cut, so they take up no place: of ten good ids the first two are
  // dropped and the last eight stay in order.
  if (ok.size() > 8) ok.erase(ok.begin(), ok.end() - 8);
  return ok;
}

Json read_session_stats(const std::string& id) {
  if (!companion_id_ok(id)) return write_record(via_label("This session has no Ondrel session id.", std::nullopt));
  return write_record(query_ondrel_local_read("session.stats", {{"session", id}},
                                              "session stats --json --session " + process::shell_quote(id),
                                              home_dir_or_root()));
}

Json cached_session_stats(const std::string& id) {
  {
    std::lock_guard lk(g_stats_mu);
    // An entry serves for 15 seconds, measured on a clock that changes of the system time do not
    // move.
    if (auto it = g_stats.find(id);
        it != g_stats.end() && std::chrono::steady_clock::now() - it->second.at < std::chrono::seconds(15))
      return it->second.answer;
  }
  // Read without the lock, so a slow answer does not hold up callers asking for other ids. Two
  // callers that miss together both read, and the later store wins.
  Json answer = read_session_stats(id);
  std::lock_guard lk(g_stats_mu);
  // Bounds the map: once it holds 257 entries, all of them are dropped before the next one goes
  // in.
  if (g_stats.size() > 256) g_stats.clear();
  g_stats[id] = StatsEntry{std::chrono::steady_clock::now(), answer};
  return answer;
}

SessionUsage session_usage_of_transcript(const std::string& path, const std::string& cwd) {
  SessionUsage u;
  fill_scan(u, count_rereads(path, cwd));
  return u;
}

SessionUsage session_usage_local(const std::string& cwd, const std::string& id, const std::string& key,
                                 const std::vector<std::string>& known) {
  SessionUsage u;
  if (auto path = local_transcript_path(cwd, id)) fill_scan(u, count_rereads(*path, cwd));
  Json answer = cached_session_stats(key);
  Json why = answer.is_object() && answer.contains("why") && answer["why"].is_string() ? answer["why"] : Json();
  // No token sums in this case, but the transcript's calls and hints filled in above stay in the
  // answer.
  if (answer.is_object() && answer.value("state", Json()) == Json("unsupported")) {
    u.stats = "unsupported";
    u.stats_why = text_or_none(why);
    u.qv_ids = recent_known_ids(known);
    return u;
  }
  if (is_stats_doc(answer)) {
    const Json& doc = answer["doc"];
    u.saved = usage_whole(at(doc, {"tokens", "saved"}));
    u.original = usage_whole(at(doc, {"tokens", "input"}));
    u.qv_ids.clear();
    // Here the ids come from the document itself, and `known` is not used.
    if (doc.contains("ondrel_sessions") && doc["ondrel_sessions"].is_array())
      for (const auto& s : doc["ondrel_sessions"])
        if (s.is_string()) u.qv_ids.push_back(s.get<std::string>());
    std::vector<WasteItem> waste;
    auto str = [](const Json& o, const char* k) {
      return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
    };
    auto count = [](const Json& o, const char* k) -> std::optional<uint32_t> {
      if (!o.contains(k)) return std::nullopt;
      auto n = usage_whole(o[k]);
      if (!n) return std::nullopt;
      return static_cast<uint32_t>(*n);
    };
    const Json& reads = at(doc, {"waste", "repeated_reads", "top"});
    const Json& fails = at(doc, {"waste", "failing_commands", "top"});
    // Below the threshold an entry is no hint: a file read 3 times is left out, one read 4 times
    // is kept. For failing commands the limit is 3.
    if (reads.is_array())
      for (const auto& r : reads)
        if (r.is_object())
          if (auto n = count(r, "reads"); n && *n >= 4) waste.push_back({"reread", str(r, "path"), *n, ""});
    if (fails.is_array())
      for (const auto& f : fails)
        if (f.is_object())
          if (auto n = count(f, "failures"); n && *n >= 3)
            waste.push_back({"failing", str(f, "command"), *n, str(f, "last_at")});
    // Rereads carry an empty `ts`, so they sort after the failing commands that have a time, and
    // among themselves by count.
    sort_waste(waste, true);
    // Replaces the transcript's hints even when the tool's list is empty, so the two sources are
    // never mixed.
    u.waste = std::move(waste);
    u.stats = "ok";
    return u;
  }
  u.qv_ids = recent_known_ids(known);
  uint64_t saved = 0, input = 0;
  bool any = false;
  for (const auto& qid : u.qv_ids) {
    Json a = cached_session_stats(qid);
    if (!is_stats_doc(a)) continue;
    auto s = usage_whole(at(a, {"doc", "tokens", "saved"})), i = usage_whole(at(a, {"doc", "tokens", "input"}));
    // A session that lacks either number is left out of both sums, so that saved and input cover
    // the same sessions.
    if (!s || !i) continue;
    saved += *s;  // the sums wrap, as unsigned numbers do
    input += *i;
    any = true;
  }
  // `any` tells a true sum of zero from no usable document at all. In the second case the reason
  // given is the one from the answer for `key`, not from the known ids.
  if (any) {
    u.saved = saved;
    u.original = input;
    u.stats = "ok";
  } else {
    u.stats = "none";
    u.stats_why = text_or_none(why);
  }
  return u;
}

void reset_session_stats_cache_for_tests() {
  std::lock_guard lk(g_stats_mu);
  g_stats.clear();
}

}  // namespace ondrel

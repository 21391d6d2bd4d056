/*
 * Reads a project's knowledge facts, on this computer or on a host, and answers with one of the
 * KnowledgeAnswer forms. A call looks in the cache first; on a miss read_in_scope runs one of the
 * two read functions, and build_knowledge_answer counts, orders and cuts the facts they bring.
 * Listed and none-stored answers stay in g_cache under g_mu, tagged with the account generation
 * they were read under, so an account change makes them unusable. A query is applied afterwards by
 * apply_knowledge_query to a copy, which leaves the cached list whole.
 */
#include "features/knowledge/knowledge_list.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/companion/client/message_view.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/knowledge/fact_view.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::knowledge {

namespace {

using Clock = std::chrono::steady_clock;

// `generation` is the account generation from before the read began; `fetched_at` is taken at
// storing, so the life counts from the end of the read.
struct Entry {
  Clock::time_point fetched_at;
  uint64_t generation = 0;
  KnowledgeAnswer answer;
};

// Guards g_cache. It is not held while a read runs, so two callers may read the same key at once;
// the later store wins.
std::mutex g_mu;
std::map<std::string, Entry> g_cache;
std::once_flag g_watch_once;

// Runs on an account change. Erasing by generation instead of clearing the map keeps entries
// already stored under a newer account.
void drop_generation(uint64_t ended) {
  std::lock_guard lk(g_mu);
  std::erase_if(g_cache, [&](const auto& kv) { return kv.second.generation == ended; });
}

// A hit needs the current account generation and an age below kKnowledgeLife: an entry stored 59
// seconds ago is served, one of exactly 60 is not. The answer is copied out under the lock, so the
// caller may change it freely.
std::optional<KnowledgeAnswer> cache_lookup(const std::string& key, const SteadyNow& now) {
  std::lock_guard lk(g_mu);
  auto it = g_cache.find(key);
  if (it == g_cache.end() || it->second.generation != account_generation() ||
      read_clock(now) - it->second.fetched_at >= kKnowledgeLife)
    return std::nullopt;
  return it->second.answer;
}

// Stored only while the account is still the one the answer was read
// under. An entry past its life stays until its key is stored again; a
// lookup passes it by.
void cache_store(const std::string& key, uint64_t generation, const KnowledgeAnswer& answer, const SteadyNow& clock) {
  std::lock_guard lk(g_mu);
  // Checked with g_mu held: a drop_generation that runs after this check has to wait for the lock,
  // and then finds the entry and erases it.
  if (account_generation() != generation) return;
  g_cache[key] = {read_clock(clock), generation, answer};
}

// Gives the line trimmed, or an empty text when all lines are blank. A text ending in a newline
// has one last empty line at start == size; the `<=` lets the loop look at it, and the npos check
// then ends it.
std::string first_nonblank_line(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto t = text::trim(line); !t.empty()) return std::string(t);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Sort order, newest first, with facts without a time at the end. Both need "updated" as a string
// member, as get_ref throws on another type. The times are compared as text, and two empty ones
// count as equal, which keeps the order strict as std::stable_sort requires.
bool updated_before(const Json& a, const Json& b) {
  const std::string& ua = a["updated"].get_ref<const std::string&>();
  const std::string& ub = b["updated"].get_ref<const std::string&>();
  if (ua.empty() != ub.empty()) return !ua.empty();
  return ua > ub;
}

// Both attempts of a read in the account scope, storing a good answer.
KnowledgeAnswer read_in_scope(const std::string& key, const std::function<KnowledgeAnswer()>& read,
                              const SteadyNow& now) {
  // Registered before the first read, so the purge is in place before an answer can be stored.
  watch_account_for_knowledge();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before the read and compared after it: facts fetched across an account change could
    // belong to either account, so such an answer is dropped and the read is done once more.
    const uint64_t generation = account_generation();
    KnowledgeAnswer answer = read();
    if (account_generation() != generation) continue;
    // A failed answer is handed back but not stored, so the next call tries again instead of
    // repeating the failure for 60 seconds.
    if (std::holds_alternative<KnowledgeListed>(answer) || std::holds_alternative<KnowledgeNoneStored>(answer))
      cache_store(key, generation, answer, now);
    return answer;
  }
  return KnowledgeAccountChanged{};
}

// Asks the daemon first and runs the command line only when that gives no body
// knowledge_from_daemon_body accepts. An "error" body is accepted too, so a failure the daemon
// words itself is final and does not start the export.
KnowledgeAnswer read_local_once(const std::string& folder) {
  auto got = service_get("knowledge.list", std::nullopt, {{"project_root", folder}, {"limit", "1000"}}, kReadLimit);
  // Only a body under the local-read contract is the daemon's answer; an error
  // status without it (an older daemon, a proxy) goes to the export instead.
  if (got.kind == GetOutcome::Kind::Answered)
    if (auto answer = knowledge_from_daemon_body(got.answer.text)) return *answer;
  // Through the login shell: a tool that is not there shows in the shell's
  // own line, which the export reader words.
  auto run = run_ondrel_shell_line("ondrel knowledge export --format json", folder);
  if (!run) return knowledge_failure_answer(run.error());
  return parse_knowledge_export(run->success, run->stdout_bytes, run->stderr_bytes);
}

// A host is read by the export alone, with the arguments passed as a list; exit code 0 counts as
// success.
KnowledgeAnswer read_host_once(HostFileService& host_files, const std::string& host, const std::string& folder) {
  auto run = host_ondrel_cli(host_files, host, folder, {"knowledge", "export", "--format", "json"}, "");
  if (!run) return knowledge_failure_answer(run.error());
  // Raw bytes from the host: read as text, as this computer's runs are, so
  // one ill-formed byte does not lose the whole export.
  return parse_knowledge_export(run->code == 0, process::utf8_lossy(run->out), run->err);
}

}  // namespace

// A null, an array or a plain value as `doc` gives none as well, because find on anything but an
// object returns end().
std::optional<std::string> error_member(const Json& doc, const char* key) {
  auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return std::nullopt;
  auto it = error->find(key);
  if (it == error->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// gmtime_r fills the local `tm`, so calls from several threads do not share a buffer. The text
// takes 20 characters and the NUL, well within `buf`.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The search goes on one character after each "{", not after the value parsed there, so objects
// nested in a refused one are tried too. In `note {x} {"a":{"facts":[]}}`, with "facts" wanted,
// `{x}` does not parse, the outer object is refused and the inner one is returned.
std::optional<Json> first_object_where(std::string_view text, const std::function<bool(const Json&)>& wanted) {
  for (size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    json::ValueBuilder builder;
    std::string_view rest = text.substr(at);
    // Not strict: the text after the value is not read.
    if (!Json::sax_parse(rest.begin(), rest.end(), &builder, nlohmann::json::input_format_t::json, false)) continue;
    if (builder.root.is_object() && wanted(builder.root)) return std::move(builder.root);
  }
  return std::nullopt;
}

KnowledgeFailed knowledge_failure_answer(const Failure& failure) { return KnowledgeFailed{.reason = failure.sentence}; }

// Keeps the order of the facts. One that is not an object, or whose "valid_until" is missing, not
// a string or blank, does not expire.
std::vector<Json> drop_expired_facts(const std::vector<Json>& facts, std::string_view now) {
  const auto now_at = parse_rfc3339_micros(now);
  std::vector<Json> kept;
  kept.reserve(facts.size());
  for (const auto& f : facts) {
    bool expired = false;
    if (f.is_object())
      if (auto it = f.find("valid_until"); it != f.end() && it->is_string()) {
        std::string_view until = text::trim(it->get_ref<const std::string&>());
        if (!until.empty()) {
          // Instants matter when offsets differ: on the same day, "T12:00:00+02:00" is 10:00 UTC
          // and has expired at "T11:00:00Z", although as text it is the greater one. If either
          // side does not read as a time, the texts are compared.
          auto until_at = now_at ? parse_rfc3339_micros(until) : std::nullopt;
          expired = until_at ? *until_at <= *now_at : until <= now;
        }
      }
    if (!expired) kept.push_back(f);
  }
  return kept;
}

// Tests the "auto:" prefix of category and key first, then the session, and the wording of the
// value only for the category "finding". The comparisons are case-sensitive and ignore white space
// around the text.
bool is_noise_fact(const Json& fact) {
  auto starts = [&](const char* key, std::string_view prefix) {
    auto it = fact.find(key);
    return it != fact.end() && it->is_string() &&
           text::trim_start(it->get_ref<const std::string&>()).starts_with(prefix);
  };
  if (!fact.is_object()) return false;
  if (starts("category", "auto:") || starts("key", "auto:")) return true;
  auto session = fact.find("source_session");
  if (session != fact.end() && session->is_string() &&
      text::trim(session->get_ref<const std::string&>()) == "auto-capture")
    return true;
  auto category = fact.find("category");
  if (category == fact.end() || !category->is_string() ||
      text::trim(category->get_ref<const std::string&>()) != "finding")
    return false;
  auto value = fact.find("value");
  std::string_view v = value != fact.end() && value->is_string() ? text::trim(value->get_ref<const std::string&>())
                                                                 : "";
  // The space after each verb keeps whole words apart: "Read main.cpp" is noise, "Readme is
  // outdated" is not.
  for (std::string_view p : {"Read ", "Modified ", "Edited ", "Wrote ", "Created ", "Opened "})
    if (v.starts_with(p)) return true;
  return false;
}

// Expects fact views, not raw facts: "status", "updated" and, for cloud facts, "source" are read
// as strings without a check. Counts, vaults and total are taken before the cut to kMaxFacts, so
// they can exceed what `facts` shows. The first sort also sets the order of `vaults`, that of the
// newest fact of each.
KnowledgeListed build_knowledge_answer(std::vector<Json> facts, const Json& project_root, uint64_t auto_captured) {
  std::stable_sort(facts.begin(), facts.end(), updated_before);
  KnowledgeListed out;
  for (const auto& f : facts) {
    const std::string& status = f["status"].get_ref<const std::string&>();
    if (status == "verified") ++out.counts.verified;
    else if (status == "provisional") ++out.counts.provisional;
    else if (status == "conflicting") ++out.counts.conflicting;
    if (f["source_kind"] == "cloud") {
      // The prefix is removed as often as it stands there, so "Cloud Team" and "Cloud Cloud Team"
      // both give the one vault "Team".
      std::string_view name = f["source"].get_ref<const std::string&>();
      while (name.starts_with("Cloud ")) name.remove_prefix(6);
      if (std::find(out.vaults.begin(), out.vaults.end(), name) == out.vaults.end()) out.vaults.emplace_back(name);
    }
  }
  out.total = facts.size();
  // Moves the conflicting facts to the front so the cut takes others first: of 250 facts with 30
  // conflicting, those 30 and the 170 newest others remain. The sort after the cut puts them back
  // among the rest by time.
  std::stable_partition(facts.begin(), facts.end(), [](const Json& f) { return f["status"] == "conflicting"; });
  if (facts.size() > kMaxFacts) facts.resize(kMaxFacts);
  std::stable_sort(facts.begin(), facts.end(), updated_before);
  if (out.total == 0) out.reason = kNothingYet;
  if (project_root.is_string())
    if (auto t = text::trim(project_root.get_ref<const std::string&>()); !t.empty()) out.project_root = std::string(t);
  out.facts = std::move(facts);
  out.auto_captured = auto_captured;
  return out;
}

// Looks for the export object anywhere in the output, so lines a login shell prints around it do
// no harm. `succeeded` does not decide the result; it only picks the sentence used when the tool
// printed nothing.
KnowledgeAnswer parse_knowledge_export(bool succeeded, std::string_view out, std::string_view err) {
  auto doc = first_object_where(out, [](const Json& o) { return o.contains("facts"); });
  if (doc) {
    const Json& list = (*doc)["facts"];
    if (!list.is_array()) return knowledge_failure_answer("The knowledge export has no list of facts.");
    std::vector<Json> all(list.begin(), list.end());
    std::vector<Json> views;
    uint64_t noise = 0;
    // Expired facts go first, so an expired capture note is not counted in `noise` either.
    for (const auto& f : drop_expired_facts(all, now_text())) {
      if (is_noise_fact(f)) {
        ++noise;
        continue;
      }
      if (auto v = fact_view_from_export(f)) views.push_back(std::move(*v));
    }
    return build_knowledge_answer(std::move(views), doc->value("project_root", Json()), noise);
  }
  // With stderr in front, its first line becomes the reason when both streams hold text.
  std::string joined = std::string(err) + "\n" + std::string(out);
  if (joined.find("No knowledge stored") != std::string::npos) return KnowledgeNoneStored{};
  std::string line = first_nonblank_line(joined);
  if (line.empty()) line = succeeded ? "ondrel printed no knowledge" : "ondrel knowledge export failed";
  return knowledge_failure_answer(collapse_and_clip(line, 240));
}

// The daemon's facts are not put through drop_expired_facts or is_noise_fact here; the number of
// notes left out comes from "excluded_noise", and stays 0 when that is missing, negative or not a
// whole number.
std::optional<KnowledgeAnswer> knowledge_from_daemon_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json kind = doc->value("kind", Json());
  if (kind == "knowledge.list") {
    std::vector<Json> views;
    if (auto it = doc->find("facts"); it != doc->end() && it->is_array())
      for (const auto& f : *it)
        if (auto v = fact_view_from_list_item(f)) views.push_back(std::move(*v));
    uint64_t noise = 0;
    if (auto it = doc->find("excluded_noise"); it != doc->end() && it->is_number_unsigned())
      noise = it->get<uint64_t>();
    return build_knowledge_answer(std::move(views), doc->value("project_root", Json()), noise);
  }
  if (kind != "error") return std::nullopt;
  const auto code = error_member(*doc, "code");
  // A project the daemon does not know is an empty list, not a failure: the answer is ok, carries
  // kNothingYet and may be cached.
  if (code == "not_found" || code == "no_project") return build_knowledge_answer({}, Json(), 0);
  return knowledge_failure_answer(error_member(*doc, "message").value_or("Ondrel reported an error."));
}

// Finds terms inside words as well, so "data" matches "database". The space between the joined
// fields keeps a term without spaces from matching across two of them.
bool knowledge_item_matches(const std::vector<std::string>& terms, const Json& item) {
  std::string hay;
  bool first = true;
  if (item.is_object())
    for (const char* k : {"text", "category", "source", "key"})
      if (auto it = item.find(k); it != item.end() && it->is_string()) {
        hay += (first ? "" : " ") + it->get<std::string>();
        first = false;
      }
  hay = text::unicode_lower(hay);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return hay.find(t) != std::string::npos; });
}

// Splits the lower-cased query at Unicode white space; a fact must hold all the terms. With no
// query or a blank one every fact passes, and only the limit shortens the list.
KnowledgeAnswer apply_knowledge_query(KnowledgeAnswer answer, const std::optional<std::string>& query, size_t limit) {
  if (std::holds_alternative<KnowledgeRefused>(answer)) return answer;
  std::vector<std::string> terms;
  {
    std::string lowered = text::unicode_lower(query.value_or(""));
    size_t i = 0;
    std::string word;
    while (i < lowered.size()) {
      size_t at = i;
      // Moves `i` past one code point, so the bytes from `at` to `i` are one whole character and a
      // word is not cut inside a UTF-8 sequence.
      char32_t c = text::next_code_point(lowered, i);
      if (text::is_unicode_space(c)) {
        if (!word.empty()) terms.push_back(std::move(word)), word.clear();
      } else {
        word.append(lowered, at, i - at);
      }
    }
    if (!word.empty()) terms.push_back(std::move(word));
  }
  // `matched` is set before the limit is applied: with 30 matches and a limit of 10, it is 30 and
  // 10 facts stay. It counts within the facts handed in, which build_knowledge_answer has already
  // cut to kMaxFacts, so it can be below `total`.
  auto narrow = [&](std::vector<Json>& facts, std::optional<uint64_t>& matched) {
    std::vector<Json> kept;
    for (auto& f : facts) {
      if (!terms.empty() && !knowledge_item_matches(terms, f)) continue;
      kept.push_back(std::move(f));
    }
    matched = kept.size();
    if (kept.size() > limit) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end());
    facts = std::move(kept);
  };
  std::visit(
      [&](auto& a) {
        // Picks the forms by their `matched` member, so a new answer form with one must also have
        // `facts`.
        if constexpr (requires { a.matched; }) narrow(a.facts, a.matched);
      },
      answer);
  return answer;
}

KnowledgeAnswer list_knowledge(const std::string& folder, bool force, const SteadyNow& now) {
  // The system would read a path only up to a NUL, so one holding it names
  // no folder of its own.
  std::error_code ec;
  if (folder.find('\0') != std::string::npos || !std::filesystem::is_directory(folder, ec))
    return knowledge_failure_answer("folder not found");
  // `force` skips only the lookup; the fresh answer still replaces the cached one.
  if (!force)
    if (auto hit = cache_lookup(folder, now)) return *hit;
  return read_in_scope(folder, [&] { return read_local_once(folder); }, now);
}

// Without a host this is list_knowledge. With one, the folder is checked through the host on every
// call, even when a cached answer would follow.
KnowledgeAnswer knowledge_answer_for_place(HostFileService& host_files, const Host& host, const std::string& folder,
                                           bool force, const SteadyNow& now) {
  if (!host) return list_knowledge(folder, force, now);
  if (auto problem = cli_folder_failure(host_files, host, folder)) return knowledge_failure_answer(*problem);
  // The NUL keeps host keys apart from local ones, since list_knowledge refuses a folder that
  // holds a NUL.
  const std::string key = *host + std::string(1, '\0') + folder;
  if (!force)
    if (auto hit = cache_lookup(key, now)) return *hit;
  return read_in_scope(key, [&] { return read_host_once(host_files, *host, folder); }, now);
}

// call_once makes repeated calls harmless, also from several threads at once.
void watch_account_for_knowledge() {
  std::call_once(g_watch_once, [] { on_account_change(AccountCache::knowledge_facts, &drop_generation); });
}

void clear_knowledge_cache() {
  std::lock_guard lk(g_mu);
  g_cache.clear();
}

// Counts entries past their life too, as those are not erased when they expire.
size_t knowledge_cache_size() {
  std::lock_guard lk(g_mu);
  return g_cache.size();
}

}  // namespace ondrel::knowledge

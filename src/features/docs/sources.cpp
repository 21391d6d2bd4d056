/*
 * Answers a project's docs list and single pages from a short-lived cache or by asking the tool. A
 * cached read first checks the folder, then looks in g_cache, and on a miss runs its source read
 * inside read_in_account_scope, which ties the answer to one account generation. The source read
 * takes the vault answer first and runs the local command only when that answer asks for it,
 * folding the result into the vault failure. Search and limit are applied after the cache, so one
 * kept list serves different queries. g_mu guards g_cache and is not held while a source is read.
 */
#include "features/docs/sources.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/docs/answers.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::docs {

namespace {

using Clock = std::chrono::steady_clock;

// An entry is used only while its generation is the current one and its age is under kDocsLife;
// docs_cache_lookup checks both.
struct Entry {
  Clock::time_point stored_at;
  uint64_t generation = 0;
  KeptDocs answer;
};

std::mutex g_mu;
std::map<std::string, Entry> g_cache;
std::once_flag g_watch_once;

// Called before a read takes its generation, so the purge is registered before that read can store
// anything. The once flag keeps later reads from registering it again.
void watch_account() {
  std::call_once(g_watch_once, [] { on_account_change(AccountCache::docs, &docs_cache_purge); });
}

// Built from a count because a plain "\0" literal would convert to an empty string and the key
// parts would run together.
const std::string kNul(1, '\0');

template <class Answer>
using Reader = Answer (*)(bool, std::string_view, std::string_view);

// A standard output stopped at the run's cap is no answer, whatever part of
// it still parses: the run is read as a failure that printed nothing.
template <class Answer>
Answer read_run(Reader<Answer> reader, bool success, bool cut, std::string_view out, std::string_view err) {
  return cut ? reader(false, "", err) : reader(success, out, err);
}

// The daemon's route, else the vault command line, then the local line
// when the vault answer asks for it.
template <class Answer>
Answer source_read_here(const char* kind, const std::optional<std::string>& id, const std::string& folder,
                        const std::string& vault_line, const std::string& local_line, Reader<Answer> reader) {
  Answer first;
  auto got = service_get(kind, id, {{"project_root", folder}}, kDocsReadLimit);
  // An answered call with an empty body falls through to the command line. A body with a failed
  // status still goes to the reader, so a refusal by the daemon does not start the vault command.
  if (got.kind == GetOutcome::Kind::Answered && !got.answer.text.empty()) {
    first = reader(got.answer.ok, got.answer.text, "");
  } else {
    auto run = run_ondrel_shell_line(vault_line, folder);
    if (run) first = read_run(reader, run->success, run->stdout_cut, run->stdout_bytes, run->stderr_bytes);
    else first = docs_unavailable_answer(run.error(), false);
  }
  // The local command runs only if combine_docs_answers finds a failure that wants_local_docs
  // accepts. It goes through the command line even when the daemon gave the first answer.
  return combine_docs_answers<Answer>(std::move(first), [&]() -> Answer {
    auto run = run_ondrel_shell_line(local_line, folder);
    if (!run) return docs_unavailable_answer(run.error(), false);
    return read_run(reader, run->success, run->stdout_cut, run->stdout_bytes, run->stderr_bytes);
  });
}

template <class Answer>
Answer source_read_on_host(HostFileService& host_files, const std::string& host, const std::string& folder,
                           const std::vector<std::string>& args, Reader<Answer> reader) {
  auto run = host_ondrel_cli(host_files, host, folder, args, "");
  if (!run) return docs_unavailable_answer(run.error(), false);
  // Only exit code 0 counts as success. The output passes through utf8_lossy before the reader
  // parses it, as the host may send any bytes.
  return read_run<Answer>(reader, run->code == 0, run->cut, text::utf8_lossy(run->out), run->err);
}

std::vector<std::string> list_args(bool vault) {
  return vault ? std::vector<std::string>{"cloud", "docs", "list", "--json"}
               : std::vector<std::string>{"docs", "list", "--json"};
}

// The id is an argument of its own here, so it is not quoted as docs_page_here must do for its
// command lines.
std::vector<std::string> show_args(bool vault, const std::string& id) {
  return vault ? std::vector<std::string>{"cloud", "docs", "show", id, "--json"}
               : std::vector<std::string>{"docs", "show", id, "--json"};
}

// The place check both reads start with: none when the folder is there (a
// name holding a NUL byte names none).
std::optional<Failure> place_problem(HostFileService& host_files, const Host& host, const std::string& folder) {
  return cli_folder_failure(host_files, host, folder);
}

// A forced read skips the lookup but still stores its result, so later unforced reads get the
// newer answer. An entry holding the other answer type counts as a miss.
template <class Answer>
Answer cached_read(const std::string& key, bool force, const std::function<Answer()>& read, const SteadyNow& now) {
  if (!force)
    if (auto hit = docs_cache_lookup(key, now))
      if (auto* answer = std::get_if<Answer>(&*hit)) return *answer;
  ScopedRead<Answer> r = read_in_account_scope(read);
  // Index 0 is the good answer. Failures and account changes are not kept, so the next call asks
  // again instead of repeating them for 30 seconds.
  if (r.generation && r.answer.index() == 0) docs_cache_store_if_current(*r.generation, key, r.answer, now);
  return std::move(r.answer);
}

}  // namespace

// Walks whole code points, so a space outside ASCII also splits and a multibyte letter is copied
// with all its bytes. "  Big Plan " gives "big" and "plan"; a blank query gives no words.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string lowered = text::unicode_lower(query), word;
  size_t i = 0;
  while (i < lowered.size()) {
    size_t at = i;
    char32_t c = text::next_code_point(lowered, i);
    if (text::is_unicode_space(c)) {
      // The clear after the move puts the word back into a known empty state before the next one
      // is collected.
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word.append(lowered, at, i - at);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The fields are joined with a space, which a query word cannot hold, so no word matches across
// two fields. Title "Release Plan" and id "r-1" give "release plan r-1": "plan" is found, "planr"
// is not. With no words, a page that has text matches.
bool page_matches_query(const Json& page, const std::vector<std::string>& words) {
  if (!page.is_object()) return false;
  std::string hay;
  for (const char* key : {"title", "id", "kind", "summary", "status"}) {
    auto it = page.find(key);
    if (it == page.end() || !it->is_string()) continue;
    if (!hay.empty()) hay += ' ';
    hay += it->get_ref<const std::string&>();
  }
  if (hay.empty()) return false;
  hay = text::unicode_lower(hay);
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return hay.find(w) != std::string::npos; });
}

// The NUL keeps the parts apart: "ab" with "c" and "a" with "bc" give different keys. Without a
// host that part is left out, its separator included.
std::string docs_list_key(const Host& host, const std::string& folder) {
  return "list" + kNul + (host ? *host + kNul : std::string()) + folder;
}

std::string docs_page_key(const Host& host, const std::string& folder, const std::string& id) {
  return "show" + kNul + (host ? *host + kNul : std::string()) + folder + kNul + id;
}

// An entry exactly 30 seconds old has already expired. Stale entries are passed over here and
// removed by the next store or purge.
std::optional<KeptDocs> docs_cache_lookup(const std::string& key, const SteadyNow& now) {
  std::lock_guard lk(g_mu);
  auto it = g_cache.find(key);
  if (it == g_cache.end() || it->second.generation != account_generation() ||
      read_clock(now) - it->second.stored_at >= kDocsLife)
    return std::nullopt;
  return it->second.answer;
}

void docs_cache_store_if_current(uint64_t generation, const std::string& key, const KeptDocs& answer,
                                 const SteadyNow& clock) {
  std::lock_guard lk(g_mu);
  // Tested under g_mu, so a purge that starts after this test waits for the lock and then finds
  // the new entry.
  if (generation != account_generation()) return;
  const auto now = read_clock(clock);
  // Each store sweeps out expired entries, which keeps pages that are not asked for again from
  // piling up.
  std::erase_if(g_cache, [&](const auto& kv) { return now - kv.second.stored_at >= kDocsLife; });
  g_cache[key] = {now, generation, answer};
}

// Drops entries of exactly the given generation; those already stored under another one stay.
void docs_cache_purge(uint64_t generation) {
  std::lock_guard lk(g_mu);
  std::erase_if(g_cache, [&](const auto& kv) { return kv.second.generation == generation; });
}

void clear_docs_cache() {
  std::lock_guard lk(g_mu);
  g_cache.clear();
}

size_t docs_cache_size() {
  std::lock_guard lk(g_mu);
  return g_cache.size();
}

// The generation is read before and after the work, and the answer counts only if both agree. If
// the account changes during the first try, the work runs once more; after a second change the
// answer is DocsAccountChanged with no generation, which cached_read does not store.
template <class Answer>
ScopedRead<Answer> read_in_account_scope(const std::function<Answer()>& read) {
  watch_account();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t generation = account_generation();
    Answer answer = read();
    if (account_generation() == generation) return {std::move(answer), generation};
  }
  return {DocsAccountChanged{}, std::nullopt};
}
// The header only declares this template, so the two answer types used by other sources must be
// instantiated here.
template ScopedRead<DocsListAnswer> read_in_account_scope(const std::function<DocsListAnswer()>&);
template ScopedRead<DocsPageAnswer> read_in_account_scope(const std::function<DocsPageAnswer()>&);

// An unset "linked" is not equal to false, so a failure that leaves it open goes to the local docs
// only with the code "no_vault".
bool wants_local_docs(const DocsUnavailable& first) { return first.code == "no_vault" || first.linked == false; }

// Local success turns the failure into "not_synced" with "linked" set, which wants_local_docs no
// longer accepts. Otherwise the vault code stays and "local" tells why the second source did not
// help; without a local failure to read, it says "unavailable" and gives no reason.
DocsUnavailable merge_local_docs_answer(DocsUnavailable vault, bool local_ok, const DocsUnavailable* local) {
  if (local_ok) {
    vault.code = "not_synced";
    vault.linked = true;
    return vault;
  }
  const bool needs_update = local && local->needs_update;
  vault.local = needs_update ? "needs_update" : "unavailable";
  if (!needs_update && local) vault.local_reason = local->reason;
  return vault;
}

DocsListAnswer docs_list_here(const std::string& folder) {
  return source_read_here<DocsListAnswer>("docs.list", std::nullopt, folder, "ondrel cloud docs list --json",
                                          "ondrel docs list --json", &read_doc_pages);
}

// The id becomes part of a shell line, so it is quoted once and the same quoted form serves both
// commands.
DocsPageAnswer docs_page_here(const std::string& folder, const std::string& id) {
  const std::string quoted = process::shell_quote(id);
  return source_read_here<DocsPageAnswer>("docs.page", id, folder, "ondrel cloud docs show " + quoted + " --json",
                                          "ondrel docs show " + quoted + " --json", &read_doc_page);
}

DocsListAnswer docs_list_on_host(HostFileService& host_files, const std::string& host, const std::string& folder) {
  return combine_docs_answers<DocsListAnswer>(
      source_read_on_host<DocsListAnswer>(host_files, host, folder, list_args(true), &read_doc_pages),
      [&] { return source_read_on_host<DocsListAnswer>(host_files, host, folder, list_args(false), &read_doc_pages); });
}

DocsPageAnswer docs_page_on_host(HostFileService& host_files, const std::string& host, const std::string& folder,
                                 const std::string& id) {
  return combine_docs_answers<DocsPageAnswer>(
      source_read_on_host<DocsPageAnswer>(host_files, host, folder, show_args(true, id), &read_doc_page), [&] {
        return source_read_on_host<DocsPageAnswer>(host_files, host, folder, show_args(false, id), &read_doc_page);
      });
}

DocsListAnswer docs_list_cached(HostFileService& host_files, const Host& host, const std::string& folder, bool force,
                                const SteadyNow& now) {
  // Checked before the cache, so a folder that has gone is reported even while an answer for it is
  // still kept.
  if (auto problem = place_problem(host_files, host, folder)) return docs_unavailable_answer(*problem, false);
  return cached_read<DocsListAnswer>(
      docs_list_key(host, folder), force,
      [&] { return host ? docs_list_on_host(host_files, *host, folder) : docs_list_here(folder); }, now);
}

namespace {

// An empty word list skips the match test, so pages without any searchable text stay in an
// unfiltered list. Of 30 pages with 12 matches and a limit of 5, "matched" is 12 and the first 5
// matches remain in their order.
void keep_matching(std::vector<Json>& pages, std::optional<uint64_t>& matched, const std::vector<std::string>& words,
                   size_t limit) {
  std::vector<Json> kept;
  for (auto& p : pages) {
    if (!words.empty() && !page_matches_query(p, words)) continue;
    kept.push_back(std::move(p));
  }
  matched = kept.size();
  if (kept.size() > limit) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end());
  pages = std::move(kept);
}

}  // namespace

DocsListAnswer filter_doc_pages(DocsListAnswer answer, const std::optional<std::string>& query, size_t limit) {
  const auto words = query_words(query.value_or(""));
  std::visit(
      [&](auto& a) {
        // Only an answer form with a "matched" member carries pages; the other forms pass through
        // unchanged.
        if constexpr (requires { a.matched; }) keep_matching(a.pages, a.matched, words, limit);
      },
      answer);
  return answer;
}

DocsListAnswer project_docs_body(HostFileService& host_files, const Host& host, const std::string& folder, bool force,
                                 const std::optional<std::string>& query, size_t limit) {
  return filter_doc_pages(docs_list_cached(host_files, host, folder, force), query, std::min(limit, kMaxListedPages));
}

// The length is counted in bytes, not characters. A leading "-" is refused because the command
// line could take such an id for an option.
bool usable_page_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPageIdBytes || id.starts_with('-')) return false;
  size_t i = 0;
  while (i < id.size())
    if (text::is_control(text::next_code_point(id, i))) return false;
  return true;
}

DocsPageAnswer project_doc_body(HostFileService& host_files, const Host& host, const std::string& folder,
                                const std::string& raw_id, bool force, const SteadyNow& now) {
  if (auto problem = place_problem(host_files, host, folder)) return docs_unavailable_answer(*problem, false);
  // The trimmed id goes into both the cache key and the command, so " a " and "a" share one entry.
  const std::string id(text::trim(raw_id));
  if (!usable_page_id(id)) return docs_unavailable_answer("not a page id", false);
  return cached_read<DocsPageAnswer>(
      docs_page_key(host, folder, id), force,
      [&] { return host ? docs_page_on_host(host_files, *host, folder, id) : docs_page_here(folder, id); }, now);
}

}  // namespace ondrel::docs

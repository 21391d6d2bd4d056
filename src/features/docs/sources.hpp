// Where a project's docs come from and how long an answer is kept: the
// companion daemon's "docs.list" and "docs.page" routes, else the tool's
// vault commands, with the local docs commands as the second source for a
// project that is not shared; on a host only the tool there. List and page
// answers are kept 30 seconds per cloud account, and a read that an account
// change overtook twice answers "account_changed" and stores nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/json_read.hpp"
#include "features/docs/answers.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::docs {

using Host = std::optional<std::string>;

inline constexpr std::chrono::seconds kDocsLife{30};
inline constexpr std::chrono::seconds kDocsReadLimit{25};
inline constexpr size_t kMaxPageIdBytes = 400;

// ---- the answer cache
std::string docs_list_key(const Host& host, const std::string& folder);
std::string docs_page_key(const Host& host, const std::string& folder, const std::string& id);
using KeptDocs = std::variant<DocsListAnswer, DocsPageAnswer>;
// Entries are aged on `now` (empty: the real clock).
std::optional<KeptDocs> docs_cache_lookup(const std::string& key, const SteadyNow& now = {});
// Kept only while `generation` is still the current account generation.
void docs_cache_store_if_current(uint64_t generation, const std::string& key, const KeptDocs& answer,
                                 const SteadyNow& now = {});
void docs_cache_purge(uint64_t generation);
void clear_docs_cache();
size_t docs_cache_size();

template <class Answer>
struct ScopedRead {
  Answer answer;
  std::optional<uint64_t> generation;  // none when the account moved twice
};
// For DocsListAnswer and DocsPageAnswer.
template <class Answer>
ScopedRead<Answer> read_in_account_scope(const std::function<Answer()>& read);

// ---- vault first, local second
// Whether a vault answer sends the read on to the local docs.
bool wants_local_docs(const DocsUnavailable& vault_answer);
// The vault answer amended by what the local read gave: a good answer
// (`local_ok`), or its failed form (none for another failure).
DocsUnavailable merge_local_docs_answer(DocsUnavailable vault_answer, bool local_ok, const DocsUnavailable* local);
// The vault answer, or, after `wants_local_docs`, the vault answer amended by
// what the local read gave; the local pages themselves are never the answer.
template <class Answer>
Answer combine_docs_answers(Answer vault_answer, const std::function<Answer()>& read_local) {
  auto* vault = std::get_if<DocsUnavailable>(&vault_answer);
  if (!vault || !wants_local_docs(*vault)) return vault_answer;
  Answer local = read_local();
  const bool local_ok = local.index() == 0;
  return merge_local_docs_answer(std::move(*vault), local_ok, std::get_if<DocsUnavailable>(&local));
}

DocsListAnswer docs_list_here(const std::string& folder);
DocsPageAnswer docs_page_here(const std::string& folder, const std::string& id);
DocsListAnswer docs_list_on_host(HostFileService& host_files, const std::string& host, const std::string& folder);
DocsPageAnswer docs_page_on_host(HostFileService& host_files, const std::string& host, const std::string& folder,
                                 const std::string& id);

// ---- the two reads behind the commands (their kept answers aged on `now`)
DocsListAnswer docs_list_cached(HostFileService& host_files, const Host& host, const std::string& folder, bool force,
                                const SteadyNow& now = {});
// Pages whose title, id, kind, summary and status hold every word of the
// query; at most `limit`; "matched" is the count before the limit.
DocsListAnswer filter_doc_pages(DocsListAnswer answer, const std::optional<std::string>& query, size_t limit);
DocsListAnswer project_docs_body(HostFileService& host_files, const Host& host, const std::string& folder, bool force,
                                 const std::optional<std::string>& query, size_t limit);

// The person's query split at white space, each word in lower case.
std::vector<std::string> query_words(std::string_view query);
// Whether every word occurs in the page's title, id, kind, summary and status
// (lower-cased); a page with none of them as text matches nothing.
bool page_matches_query(const Json& page, const std::vector<std::string>& words);

// 1 to 400 bytes, no control character, not beginning with "-".
bool usable_page_id(std::string_view id);
DocsPageAnswer project_doc_body(HostFileService& host_files, const Host& host, const std::string& folder,
                                const std::string& id, bool force, const SteadyNow& now = {});

}  // namespace ondrel::docs

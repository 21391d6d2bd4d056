/*
 * Turns the companion tool's raw output into the list, page or unavailable record. Both readers
 * take the same path: look for a recognisable JSON object, explain its absence from the printed
 * text, then check the object for a reported error, and only then build the good answer. An object
 * that is found decides the result whatever the exit status was; the success flag only picks the
 * last fallback sentence.
 */
#include "features/docs/answers.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/docs/page_record.hpp"
#include "features/knowledge/knowledge_list.hpp"

namespace ondrel::docs {

namespace {

// A missing key, a value of another type and a blank string all become none, so callers can chain
// fallbacks. The returned text is trimmed.
std::optional<std::string> nonblank_string(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  auto t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Lower ranks sort first. The match is exact, so "Canonical" or a missing status ranks 2, after
// drafts.
int status_rank(const Json& row) {
  auto it = row.find("status");
  if (it != row.end() && it->is_string()) {
    if (*it == "canonical") return 0;
    if (*it == "draft") return 1;
  }
  return 2;
}

std::string lowered_title(const Json& row) {
  auto it = row.find("title");
  return it != row.end() && it->is_string() ? text::unicode_lower(it->get_ref<const std::string&>()) : std::string();
}

// The contract, source and vault name both good answers begin with.
template <class Answer>
Answer with_head(const Json& answer) {
  Answer out;
  out.contract = nonblank_string(answer, "contract");
  out.source = nonblank_string(answer, "source");
  out.vault = read_answer_vault(answer).name;
  return out;
}

}  // namespace

// A failure of the read itself: its sentence; "code" is kept for what the
// tool reported (`docs_error_answer`).
DocsUnavailable docs_unavailable_answer(const Failure& reason, bool needs_update) {
  return DocsUnavailable{.needs_update = needs_update, .reason = reason.sentence};
}

std::optional<Json> find_docs_answer(std::string_view output) {
  return knowledge::first_object_where(output, [](const Json& o) {
    // An object with none of these keys, such as {"ok": false} alone, is not taken as an answer,
    // and the caller falls back to docs_no_answer.
    for (const char* k : {"contract", "pages", "page", "sections", "error"})
      if (o.contains(k)) return true;
    return false;
  });
}

// An error object always counts as a failure, even when empty: {"error": {"code": "no_vault"}}
// gives that code with the stock sentence. A blank or null "error" decides nothing and leaves the
// verdict to "ok" and "kind".
std::optional<std::pair<std::string, std::string>> docs_answer_error(const Json& answer) {
  if (auto e = answer.find("error"); e != answer.end()) {
    if (e->is_string()) {
      if (auto t = text::trim(e->get_ref<const std::string&>()); !t.empty())
        return std::pair{std::string(), std::string(t)};
    } else if (e->is_object()) {
      return std::pair{nonblank_string(*e, "code").value_or(""),
                       nonblank_string(*e, "message").value_or("ondrel reported an error")};
    }
  }
  // A missing "ok" reads as null, which is not false, so it does not count as a failure.
  const bool failed = answer.value("ok", Json()) == Json(false) ||
                      (answer.contains("kind") && answer["kind"].is_string() &&
                       text::trim(answer["kind"].get_ref<const std::string&>()) == "error");
  if (!failed) return std::nullopt;
  auto message = nonblank_string(answer, "reason");
  if (!message) message = nonblank_string(answer, "message");
  return std::pair{std::string(), message.value_or("ondrel reported an error")};
}

DocsUnavailable docs_error_answer(const std::string& code, const std::string& message) {
  // Tested before the code is used: a message that shows an outdated tool yields the update
  // answer, without the reported code.
  if (is_old_tool_text(message)) return docs_unavailable_answer("Needs a newer Ondrel", true);
  DocsUnavailable out = docs_unavailable_answer(clip_doc_text(message, kReasonMax), false);
  out.code = code;
  // Only this code settles that no vault is linked. Otherwise the field stays unset and is omitted
  // from the record.
  if (code == "no_vault") out.linked = false;
  return out;
}

DocsUnavailable docs_no_answer(bool success, std::string_view output, std::string_view stderr_text) {
  // Error output goes first, so its first non-blank line is preferred as the reason. With blank
  // error output and "boom\nmore" printed, the reason is "boom". The specific checks must precede
  // that loop, which would return their text unexplained.
  const std::string all = std::string(stderr_text) + "\n" + std::string(output);
  if (all.find("command not found") != std::string::npos && all.find("ondrel") != std::string::npos)
    return docs_unavailable_answer("Ondrel is not installed on this computer.", false);
  if (is_old_tool_text(all)) return docs_unavailable_answer("Needs a newer Ondrel", true);
  std::string_view rest = all;
  while (true) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto t = text::trim(line); !t.empty()) return docs_unavailable_answer(clip_doc_text(t, kReasonMax), false);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return docs_unavailable_answer(success ? "ondrel printed no docs" : "ondrel cloud docs failed", false);
}

bool is_old_tool_text(std::string_view raw) {
  // The text is lowered once, so every marker below must be written in lower case.
  const std::string t = text::unicode_lower(raw);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  for (const char* marker :
       {"ondrel cloud docs import", "unknown subcommand", "unrecognized subcommand", "unexpected argument",
        "unknown command", "unknown option", "unknown flag", "invalid value 'docs'"})
    if (has(marker)) return true;
  // A usage text alone proves nothing; it must also name the docs command, as "Usage: ondrel docs"
  // does.
  return has("usage:") && (has("cloud docs") || has("ondrel docs"));
}

// Equal rank and title make neither page less than the other, as sorting requires; the stable sort
// then keeps the tool's order.
bool doc_page_order(const Json& a, const Json& b) {
  const int ra = status_rank(a), rb = status_rank(b);
  if (ra != rb) return ra < rb;
  return lowered_title(a) < lowered_title(b);
}

DocsListAnswer read_doc_pages(bool success, std::string_view output, std::string_view stderr_text) {
  auto answer = find_docs_answer(output);
  if (!answer) return docs_no_answer(success, output, stderr_text);
  if (auto e = docs_answer_error(*answer)) return docs_error_answer(e->first, e->second);
  std::vector<Json> rows;
  if (auto p = answer->find("pages"); p != answer->end() && p->is_array())
    for (const auto& entry : *p)
      if (auto row = summarize_doc_page(entry)) rows.push_back(std::move(*row));
  std::stable_sort(rows.begin(), rows.end(), doc_page_order);
  auto out = with_head<DocPages>(*answer);
  // Counted after unusable entries are dropped but before the cut: 620 usable rows give a total of
  // 620 and 500 listed pages. Sorting first means the cut removes the lowest-ranked ones.
  out.total = rows.size();
  if (rows.size() > kMaxListedPages) rows.resize(kMaxListedPages);
  out.linked = read_answer_vault(*answer).linked;
  out.reason = answer->contains("reason") ? (*answer)["reason"] : Json(nullptr);
  out.pages = std::move(rows);
  return out;
}

DocsPageAnswer read_doc_page(bool success, std::string_view output, std::string_view stderr_text) {
  auto answer = find_docs_answer(output);
  if (!answer) return docs_no_answer(success, output, stderr_text);
  if (auto e = docs_answer_error(*answer)) return docs_error_answer(e->first, e->second);
  auto p = answer->find("page");
  // The page may sit under "page" or be the answer object itself.
  Json page = normalize_doc_page(p != answer->end() && p->is_object() ? *p : *answer);
  // Relies on normalize_doc_page having written "id" as a string. Either an id or some sections is
  // enough to count as a page.
  if (page["id"].get_ref<const std::string&>().empty() && page["sections"].empty())
    return docs_unavailable_answer("ondrel returned no page.", false);
  auto out = with_head<DocPage>(*answer);
  out.page = std::move(page);
  return out;
}

}  // namespace ondrel::docs

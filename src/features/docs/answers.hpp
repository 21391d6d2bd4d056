// The companion tool's docs output read into the three answers the
// interface knows: the page list, one page, or "unavailable" with a reason
// (and "needs_update" when the tool is too old for docs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::docs {

inline constexpr size_t kMaxListedPages = 500;
inline constexpr size_t kReasonMax = 240;

// The page list: each row a page summary (page_record.hpp); `reason` is the
// tool's own, as it gave it; `matched`: how many the query kept before the
// limit.
struct DocPages {
  Always<true> ok;
  std::optional<std::string> contract;
  std::optional<std::string> source;
  std::optional<std::string> vault;
  std::optional<bool> linked;
  Json reason;
  std::vector<Json> pages;
  uint64_t total = 0;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "DocPages";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using D = DocPages;
    return std::tuple{
        field("ok", &D::ok),       field("contract", &D::contract), field("source", &D::source),
        field("vault", &D::vault), field("linked", &D::linked),     field("reason", &D::reason),
        field("pages", &D::pages), field("total", &D::total),       field("matched", &D::matched, Omit::when_none)};
  }
};
// One page, as normalize_doc_page wrote it.
struct DocPage {
  Always<true> ok;
  std::optional<std::string> contract;
  std::optional<std::string> source;
  std::optional<std::string> vault;
  Json page;

  static constexpr std::string_view record_name = "DocPage";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &DocPage::ok), field("contract", &DocPage::contract),
                      field("source", &DocPage::source), field("vault", &DocPage::vault),
                      field("page", &DocPage::page)};
  }
};
// No docs: why, the tool's error code, whether the project has a vault,
// and what the local docs said when they were asked too ("needs_update" or
// "unavailable" with their reason). `pages` is always empty.
struct DocsUnavailable {
  Always<false> ok;
  bool needs_update = false;
  std::string reason;
  std::vector<Json> pages;
  std::optional<std::string> code;
  std::optional<bool> linked;
  std::optional<std::string> local;
  std::optional<std::string> local_reason;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "DocsUnavailable";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using D = DocsUnavailable;
    return std::tuple{field("ok", &D::ok),
                      field("needs_update", &D::needs_update),
                      field("reason", &D::reason),
                      field("pages", &D::pages),
                      field("code", &D::code, Omit::when_none),
                      field("linked", &D::linked, Omit::when_none),
                      field("local", &D::local, Omit::when_none),
                      field("local_reason", &D::local_reason, Omit::when_none),
                      field("matched", &D::matched, Omit::when_none)};
  }
};
// The account changed twice while the tool answered.
struct DocsAccountChanged {
  Always<false> ok;
  Always<false> available;
  std::string code = "account_changed";
  std::vector<Json> pages;
  std::optional<uint64_t> matched;

  static constexpr std::string_view record_name = "DocsAccountChanged";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using D = DocsAccountChanged;
    return std::tuple{field("ok", &D::ok), field("available", &D::available), field("code", &D::code),
                      field("pages", &D::pages), field("matched", &D::matched, Omit::when_none)};
  }
};
// The call itself was refused (a host name that is not one, or a read that
// ended abnormally): the list's form and the page's.
struct DocsRefused {
  Always<false> ok;
  std::string reason;
  std::vector<Json> pages;

  static constexpr std::string_view record_name = "DocsRefused";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &DocsRefused::ok), field("reason", &DocsRefused::reason),
                      field("pages", &DocsRefused::pages)};
  }
};
struct DocRefused {
  Always<false> ok;
  std::string reason;

  static constexpr std::string_view record_name = "DocRefused";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &DocRefused::ok), field("reason", &DocRefused::reason)};
  }
};
// The good answer comes first in both.
using DocsListAnswer = std::variant<DocPages, DocsUnavailable, DocsAccountChanged, DocsRefused>;
using DocsPageAnswer = std::variant<DocPage, DocsUnavailable, DocsAccountChanged, DocRefused>;

// The failed form of a read that could not be made: its sentence.
DocsUnavailable docs_unavailable_answer(const Failure& reason, bool needs_update);
// The first object of the output that holds "contract", "pages", "page",
// "sections" or "error".
std::optional<Json> find_docs_answer(std::string_view output);
// (code, message) when the answer reports an error.
std::optional<std::pair<std::string, std::string>> docs_answer_error(const Json& answer);
DocsUnavailable docs_error_answer(const std::string& code, const std::string& message);
DocsUnavailable docs_no_answer(bool success, std::string_view output, std::string_view stderr_text);
bool is_old_tool_text(std::string_view text);
bool doc_page_order(const Json& a, const Json& b);

DocsListAnswer read_doc_pages(bool success, std::string_view output, std::string_view stderr_text);
DocsPageAnswer read_doc_page(bool success, std::string_view output, std::string_view stderr_text);

}  // namespace ondrel::docs

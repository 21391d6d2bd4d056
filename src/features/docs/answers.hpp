// The companion tool's docs output read into the three answers the
// interface knows: the page list, one page, or "unavailable" with a reason
// (and "needs_update" when the tool is too old for docs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::docs {

inline constexpr size_t kMaxListedPages = 500;
inline constexpr size_t kReasonMax = 240;

// The failed form, with the failure's code (when it has one) last.
Json docs_unavailable_answer(const Failure& reason, bool needs_update);
// The first object of the output that holds "contract", "pages", "page",
// "sections" or "error".
std::optional<Json> find_docs_answer(std::string_view output);
// (code, message) when the answer reports an error.
std::optional<std::pair<std::string, std::string>> docs_answer_error(const Json& answer);
Json docs_error_answer(const std::string& code, const std::string& message);
Json docs_no_answer(bool success, std::string_view output, std::string_view stderr_text);
bool is_old_tool_text(std::string_view text);
bool doc_page_order(const Json& a, const Json& b);

Json read_doc_pages(bool success, std::string_view output, std::string_view stderr_text);
Json read_doc_page(bool success, std::string_view output, std::string_view stderr_text);

}  // namespace ondrel::docs

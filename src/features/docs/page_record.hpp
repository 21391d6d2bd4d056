// A documentation page as the companion tool keeps it, read from whatever
// shape its sources and versions give (sections as a list or one Markdown
// body, several names for the same key, several words for anchor
// freshness) into one fixed record, and the short row of the page list.
// Everything here is pure: values that cannot be read are left out or take
// their defaults.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::docs {

inline constexpr size_t kSectionTextMax = 60000;
inline constexpr size_t kNoteBodyMax = 8000;
inline constexpr size_t kSummaryMax = 400;

// The first key whose value is non-blank text (trimmed) or a number (its
// JSON text); none for a value that is not an object.
std::optional<std::string> first_text(const Json& value, std::initializer_list<const char*> keys);
// At most `limit` bytes, cut at a character boundary and followed by
// "\n\n…" when it was longer.
std::string clip_doc_text(std::string_view text, size_t limit);
// "fresh", "noted", "to_verify", "gone" or none.
std::optional<std::string> anchor_state_word(std::string_view word);

struct AnchorRef {
  std::string kind, path;
  std::optional<std::string> symbol;
};
AnchorRef parse_anchor_ref(std::string_view text);

struct AnswerVault {
  std::optional<std::string> name;
  std::optional<bool> linked;
};
AnswerVault read_answer_vault(const Json& answer);

bool text_mentions_anchor(std::string_view text, const Json& anchor);

std::optional<Json> normalize_doc_anchor(const Json& value, const std::optional<std::string>& inherited);
std::optional<Json> normalize_doc_note(const Json& value, size_t index);
Json normalize_doc_section(const Json& value, size_t ordinal, std::string_view page_title,
                           const std::optional<std::string>& page_state);
Json normalize_doc_page(const Json& value);

// One row of the page list, or none for an entry without an id.
std::optional<Json> summarize_doc_page(const Json& entry);

}  // namespace ondrel::docs

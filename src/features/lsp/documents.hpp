// Keeping a server informed about an open file (whole-text changes, closes)
// and asking it about a position: the hover text and the definition, named
// by its path inside the project or as lying outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel::lsp {

void change_document(const std::optional<std::string>& host, const std::string& cwd, const std::string& path,
                     const std::string& text);
void close_document(const std::optional<std::string>& host, const std::string& cwd, const std::string& path);
// Null, or the hover text.
std::expected<Json, std::string> hover_at(const std::optional<std::string>& host, const std::string& cwd,
                                          const std::string& path, uint32_t line, uint32_t character);
// Null, {"outside": true} or {"path", "line", "character"}.
std::expected<Json, std::string> definition_at(const std::optional<std::string>& host, const std::string& cwd,
                                               const std::string& path, uint32_t line, uint32_t character);

// The text of one hover content item, or none.
std::optional<std::string> hover_text(const Json& item);
// The hover answer of a "textDocument/hover" result.
Json hover_answer(const Json& result);

}  // namespace ondrel::lsp

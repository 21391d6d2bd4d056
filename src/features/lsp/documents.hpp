// Keeping a server informed about an open file (whole-text changes, closes)
// and asking it about a position: the hover text and the definition, named
// by its path inside the project or as lying outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::lsp {

void change_document(const std::optional<std::string>& host, const std::string& cwd, const std::string& path,
                     const std::string& text);
void close_document(const std::optional<std::string>& host, const std::string& cwd, const std::string& path);
// The hover text, or none.
std::expected<std::optional<std::string>, std::string> hover_text_at(const std::optional<std::string>& host,
                                                                     const std::string& cwd, const std::string& path,
                                                                     uint32_t line, uint32_t character);
// The same as JSON (null for none).
std::expected<Json, std::string> hover_at(const std::optional<std::string>& host, const std::string& cwd,
                                          const std::string& path, uint32_t line, uint32_t character);

// A definition that lies outside the project.
struct DefinitionOutside {
  Always<true> outside;

  static constexpr std::string_view record_name = "DefinitionOutside";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("outside", &DefinitionOutside::outside)}; }
};
// A definition inside the project: its path there and where it starts.
struct DefinitionPlace {
  std::string path;
  uint64_t line = 0;
  uint64_t character = 0;

  static constexpr std::string_view record_name = "DefinitionPlace";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("path", &DefinitionPlace::path), required("line", &DefinitionPlace::line),
                      required("character", &DefinitionPlace::character)};
  }
};
// None when the server named no usable place.
using Definition = std::optional<std::variant<DefinitionOutside, DefinitionPlace>>;

std::expected<Definition, std::string> find_definition(HostFileService& host_files,
                                                       const std::optional<std::string>& host, const std::string& cwd,
                                                       const std::string& path, uint32_t line, uint32_t character);
// The same as JSON.
std::expected<Json, std::string> definition_at(HostFileService& host_files, const std::optional<std::string>& host,
                                               const std::string& cwd, const std::string& path, uint32_t line,
                                               uint32_t character);

// The text of one hover content item, or none.
std::optional<std::string> hover_text(const Json& item);
// The hover text of a "textDocument/hover" result, or none.
std::optional<std::string> hover_answer(const Json& result);

}  // namespace ondrel::lsp

/*
 * Tells a language server about edits and closes of a file and asks it for hover text and
 * definitions. Each of these operations first looks up the file's server and URI with
 * server_for_file; finding none is no error but does nothing or answers none. Edits and closes
 * share the server's documents table, from URI to version, under documents_mu. Results arrive as
 * loosely shaped JSON, so the helpers check types before reading, and an unusable shape also ends
 * as none.
 */
#include "features/lsp/documents.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/lsp/manager.hpp"

namespace ondrel::lsp {

namespace {

constexpr uint32_t kQueryLimitS = 15;
constexpr size_t kMaxHoverChars = 20000;

Json position_params(const std::string& uri, uint32_t line, uint32_t character) {
  Json params = Json::object();
  params["textDocument"] = {{"uri", uri}};
  Json pos = Json::object();
  pos["line"] = line;
  pos["character"] = character;
  params["position"] = std::move(pos);
  return params;
}

// Reads range[a][b] as a count, or none when a part is missing, negative or not an integer: 7
// passes, -1 and 7.0 do not.
std::optional<uint64_t> plain_count(const Json& range, const char* a, const char* b) {
  auto outer = range.find(a);
  if (outer == range.end() || !outer->is_object()) return std::nullopt;
  auto v = outer->find(b);
  if (v == outer->end() || !(v->is_number_unsigned() || v->is_number_integer())) return std::nullopt;
  if (!v->is_number_unsigned() && v->get<int64_t>() < 0) return std::nullopt;
  return v->get<uint64_t>();
}

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

void change_document(const HostArg& host, const std::string& cwd, const std::string& path, const std::string& text) {
  auto found = server_for_file(host, cwd, path);
  if (!found) return;
  auto& [server, uri] = *found;
  // The version is raised and the change handed over under one lock, so
  // changes reach the server in version order.
  std::lock_guard lk(server->documents_mu);
  auto it = server->documents.find(uri);
  // A URI missing from the table is not open at the server, so a change for it is dropped.
  if (it == server->documents.end()) return;
  // The stored version goes up before it is sent: with 4 stored, 5 is both stored and sent.
  int64_t version = ++it->second;
  Json params = Json::object();
  params["textDocument"] = {{"uri", uri}, {"version", version}};
  // A change without a range replaces the whole text in the protocol.
  params["contentChanges"] = Json::array({{{"text", text}}});
  (void)lsp_notify(*server->link, "textDocument/didChange", params);
}

void close_document(const HostArg& host, const std::string& cwd, const std::string& path) {
  auto found = server_for_file(host, cwd, path);
  if (!found) return;
  auto& [server, uri] = *found;
  bool was_open;
  {
    std::lock_guard lk(server->documents_mu);
    // Only the close that removes the entry sends didClose, so a repeated close sends nothing. The
    // notification itself goes out after the lock is released.
    was_open = server->documents.erase(uri) > 0;
  }
  if (was_open) (void)lsp_notify(*server->link, "textDocument/didClose", Json{{"textDocument", {{"uri", uri}}}});
}

// Handles three shapes: a bare string, an object with a value, and an object with a language too,
// whose value becomes a fenced code block headed by that language.
std::optional<std::string> hover_text(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  const Json* value = member(item, "value");
  if (!value || !value->is_string()) return std::nullopt;
  const Json* language = member(item, "language");
  if (language && language->is_string())
    return "```" + language->get<std::string>() + "\n" + value->get<std::string>() + "\n```";
  return value->get<std::string>();
}

std::optional<std::string> hover_answer(const Json& result) {
  const Json* contents = member(result, "contents");
  if (!contents) return std::nullopt;
  std::string joined;
  if (contents->is_array()) {
    for (const auto& item : *contents) {
      auto t = hover_text(item);
      // Unusable items are skipped without leaving a gap: "a", 5, "b" become "a", a blank line and
      // "b".
      if (!t) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += *t;
    }
  } else {
    auto t = hover_text(*contents);
    if (!t) return std::nullopt;
    joined = *t;
  }
  std::string_view trimmed = text::trim(joined);
  // White space alone counts as no hover text.
  if (trimmed.empty()) return std::nullopt;
  return text::first_chars(trimmed, kMaxHoverChars);
}

std::expected<std::optional<std::string>, std::string> hover_text_at(const HostArg& host, const std::string& cwd,
                                                                     const std::string& path, uint32_t line,
                                                                     uint32_t character) {
  auto found = server_for_file(host, cwd, path);
  if (!found) return std::nullopt;
  auto result = TRY(
      lsp_request(*found->first, "textDocument/hover", position_params(found->second, line, character), kQueryLimitS));
  return hover_answer(result);
}

std::expected<Json, std::string> hover_at(const HostArg& host, const std::string& cwd, const std::string& path,
                                          uint32_t line, uint32_t character) {
  return write_record(TRY(hover_text_at(host, cwd, path, line, character)));
}

std::expected<Definition, std::string> find_definition(HostFileService& host_files, const HostArg& host,
                                                       const std::string& cwd, const std::string& path, uint32_t line,
                                                       uint32_t character) {
  auto found = server_for_file(host, cwd, path);
  if (!found) return std::nullopt;
  const ServerPtr& server = found->first;
  auto result = TRY(
      lsp_request(*server, "textDocument/definition", position_params(found->second, line, character), kQueryLimitS));
  const Json* location = nullptr;
  // The result may be one location or an array, of which only the first entry is used; null or an
  // empty array gives none.
  if (result.is_object()) location = &result;
  else if (result.is_array() && !result.empty()) location = &result[0];
  if (!location || !location->is_object()) return std::nullopt;
  const Json* uri = member(*location, "uri");
  // A location link carries targetUri and target ranges in place of uri and range. Its selection
  // range is tried first because it marks the name itself, while targetRange spans the whole
  // definition.
  if (!uri) uri = member(*location, "targetUri");
  if (!uri || !uri->is_string()) return std::nullopt;
  const Json* range = member(*location, "range");
  if (!range) range = member(*location, "targetSelectionRange");
  if (!range) range = member(*location, "targetRange");
  if (!range) return std::nullopt;
  auto start_line = plain_count(*range, "start", "line");
  auto start_char = plain_count(*range, "start", "character");
  // Checked before the path, so a place without a usable start is none even when its file lies
  // outside the project.
  if (!start_line || !start_char) return std::nullopt;
  const Definition outside = DefinitionOutside{};
  auto file = uri_to_path(uri->get<std::string>());
  // A URI that names no absolute file path, such as "untitled:x", counts as outside, not as none.
  if (!file) return outside;
  // The real path, so a link into the project counts only by its target.
  StatRecord st = stat_path(host_files, host, *file);
  if (!st.exists || st.real.empty()) return outside;
  auto rel = project_relative_path(server->root, st.real);
  if (!rel) return outside;
  // Line and character go on as the server gave them, zero-based by the protocol.
  return DefinitionPlace{*rel, *start_line, *start_char};
}

std::expected<Json, std::string> definition_at(HostFileService& host_files, const HostArg& host, const std::string& cwd,
                                               const std::string& path, uint32_t line, uint32_t character) {
  return write_record(TRY(find_definition(host_files, host, cwd, path, line, character)));
}

}  // namespace ondrel::lsp

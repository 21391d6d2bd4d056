// Changes to the agent programs' own configuration files: each change reads
// the file, computes the whole new text and renames it into place only if
// the file still reads as it did, so a change the agent made meanwhile is
// never overwritten. JSON files keep their indentation unit, final newline,
// member order and number spellings; a file of another format is changed by
// the steps its own reader makes (Codex's, line by line: codex.hpp).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"

namespace ondrel::plugins {

// The file's next text from its present one (none: no file yet).
using EditStep = std::function<std::expected<std::string, Failure>(const std::optional<std::string>& text)>;
// Called just before the rename: true to go on, false when the file changed.
using CommitCheck = std::function<std::expected<bool, std::string>()>;

// true when written, false when the check said no. A link is replaced at
// the file it leads to and stays a link. The system's errors keep their code.
std::expected<bool, Failure> replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                     const CommitCheck& check);

// The file is read up to `limit` bytes.
std::expected<void, Failure> edit_config_file(const std::filesystem::path& path, const EditStep& step,
                                              size_t limit = kSettingsLimit);

// The pretty form with the text's own indentation unit and final newline.
std::string write_json_document(const Json& doc, const std::optional<std::string>& text_as_read);

// A JSON document to edit: refused only when writing it back would change
// the value of a number it holds (its spelling may change).
std::expected<Json, std::string> read_json_for_edit(const std::filesystem::path& path,
                                                    const std::optional<std::string>& text);

// A server added to the location's JSON file; one of that name there already
// fails with the code already_exists.
std::expected<void, Failure> add_server_to_file(const ConfigLocation& loc, const std::string& name, const Json& entry);
// The removed entry.
std::expected<Json, std::string> remove_server_from_file(const ConfigLocation& loc, const std::string& name);
// The location's file changed by its own format's step, after the check the
// JSON changes make too: a project's own file may not lead outside it.
std::expected<void, Failure> edit_server_file(const ConfigLocation& loc, const EditStep& step);
std::expected<void, Failure> set_claude_project_server_off(const ConfigPaths& paths,
                                                           const std::filesystem::path& project,
                                                           const std::string& name, bool off);

// The entry under `name` at the location's key path, as the file holds it.
std::expected<Json, std::string> entry_in_file(const ConfigLocation& loc, const std::string& name);

std::string no_server_text(const std::filesystem::path& path, std::string_view name);

}  // namespace ondrel::plugins

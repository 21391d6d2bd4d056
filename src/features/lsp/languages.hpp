// What a language-server start needs before any process exists: the table of
// servers the editor can start and the file types each serves, the two
// address forms of a file (its path under the project and its file URI), and
// the admission probe that asks the companion tool whether the server may run
// in a project folder.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::lsp {

struct LanguageEntry {
  std::string ext;          // lower case, no dot
  std::string language_id;  // the protocol's language id
  std::string display;      // the name shown to the person
};

struct ServerSpec {
  std::string id;       // "typescript", "rust"
  std::string program;  // found through the search path
  std::vector<std::string> args;
  std::vector<LanguageEntry> langs;
};

// The servers the editor starts, in lookup order. The host file service keeps
// the same ids, programs and arguments.
std::vector<ServerSpec> servers();
// Puts another table in place of the built-in one (tests); none restores it.
void set_servers_for_tests(std::optional<std::vector<ServerSpec>> table);

struct LanguageMatch {
  ServerSpec spec;
  std::string language_id;
  std::string display;
};
// The server for a file by the extension of its last path part; none for a
// name without a dot or an extension no server takes.
std::optional<LanguageMatch> language_for_path(std::string_view path);

// "file://" and the path's bytes, all but letters, digits and "-./_~" as %XX.
std::string path_to_uri(std::string_view path);
// The absolute path a file URI names, or none (another machine, bad escapes,
// bytes that are not UTF-8).
std::optional<std::string> uri_to_path(std::string_view uri);
// root + "/" + path for a path that stays inside the project, else "This file
// is outside the project.".
std::expected<std::string, std::string> project_file_path(std::string_view root, std::string_view path);
// The part of `path` below `root`, or none when it is not strictly inside or
// holds an empty, "." or ".." part.
std::optional<std::string> project_relative_path(std::string_view root, std::string_view path);

// Why a server is not available.
struct StartFailure {
  enum class Kind { NotThere, Refused, NoClientCalls };
  Kind kind = Kind::NotThere;
  std::string text;  // the refusal's words (Refused only)
  bool operator==(const StartFailure&) const = default;
};

// The companion tool's probe: run PROGRAM --version through its client exec.
std::vector<std::string> admit_args(const std::string& root, const std::string& program);
// The probe's standard output: none when admitted, else why not.
std::optional<StartFailure> admit_answer(std::string_view out);
// Asks the companion tool here (host none) or on the host; none when admitted.
std::optional<StartFailure> admit_server(HostFileService& host_files, const std::optional<std::string>& host,
                                         const std::string& root, const ServerSpec& spec);

// The login shell's PATH, found once per run; none when unknown or empty.
std::optional<std::string> cached_search_path();

}  // namespace ondrel::lsp

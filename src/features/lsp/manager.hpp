// The process-wide language servers: at most one per host, project folder
// and server kind, launched on the first file that needs it (admission,
// start, the "initialize" handshake), failures remembered for a minute,
// files opened in them, and every server stopped with its project or at
// exit.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/lsp/languages.hpp"
#include "features/lsp/server.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::lsp {

// The running server of this key, or a new one.
std::expected<ServerPtr, StartFailure> ensure_server(const std::shared_ptr<HostFileService>& host_files,
                                                     const std::optional<std::string>& host, const std::string& cwd,
                                                     const ServerSpec& spec, const EventSink& sink);

// What opening a file found: the state ("ready", "none", "off" or
// "refused"), the language's name when the file has one, and a note for the
// person when no server serves it.
struct OpenedDocument {
  std::string state;
  std::optional<std::string> lang;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "OpenedDocument";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("state", &OpenedDocument::state), required("lang", &OpenedDocument::lang),
                      field("note", &OpenedDocument::note, Omit::when_none)};
  }
};

OpenedDocument open_document_with_server(const std::shared_ptr<HostFileService>& host_files,
                                         const std::optional<std::string>& host, const std::string& cwd,
                                         const std::string& path, const std::string& text, const EventSink& sink);
// The same as JSON.
Json open_document(const std::shared_ptr<HostFileService>& host_files, const std::optional<std::string>& host,
                   const std::string& cwd, const std::string& path, const std::string& text, const EventSink& sink);
// Ends every server of the project folder and forgets its failures; fails
// only when a stop could not get a thread.
void stop_project(const std::optional<std::string>& host, const std::string& cwd);

// The file's running server and its URI; never starts one.
std::optional<std::pair<ServerPtr, std::string>> server_for_file(const std::optional<std::string>& host,
                                                                 const std::string& cwd, const std::string& path);

// Politely, then the process.
void shutdown_server(const ServerPtr& server);
// Side by side, one thread each; returns when every one has been ended, or
// once `limit` has passed, having ended the process of each one still
// stopping that runs here (false then). A stop whose thread cannot be
// started is made on the calling thread.
bool stop_servers(std::vector<ServerPtr> servers, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The first step of the exit sequence, bounded as a whole.
void stop_all_language_servers();

// The "initialize" parameters for a project root.
Json initialize_params(const std::string& root);

// Forgets the remembered failures and the start locks (tests).
void reset_manager_for_tests();

}  // namespace ondrel::lsp

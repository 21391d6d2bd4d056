// The two ways a server is reached: a child process on this computer (its
// standard input under a writer lock, the child under a second lock, its
// process group signalled with kill(2)) and a server that a host's file
// service runs, reached through "lsp_send", "lsp_recv" and "lsp_stop". Each
// kind comes with a reader thread that hands the server's messages to the
// message layer.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "features/lsp/languages.hpp"
#include "features/lsp/server.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::lsp {

// The reading half of a link, used once: starts the server's reader thread.
class LspReader {
 public:
  virtual ~LspReader() = default;
  virtual void start(const ServerPtr& server) = 0;
};

struct StartedLink {
  std::unique_ptr<LspLink> link;
  std::unique_ptr<LspReader> reader;
};

// Runs the server's program in the root, in a process group of its own.
std::expected<StartedLink, StartFailure> start_local_server(const std::string& root, const ServerSpec& spec);
// Asks the host's file service to start the server.
std::expected<StartedLink, StartFailure> start_host_server(const std::shared_ptr<HostFileService>& host_files,
                                                           const std::string& host, const std::string& root,
                                                           const ServerSpec& spec);

// A host reply's body: its messages when it is a JSON array, else none (the
// whole batch is dropped).
std::optional<std::vector<Json>> host_batch(std::string_view body);

}  // namespace ondrel::lsp

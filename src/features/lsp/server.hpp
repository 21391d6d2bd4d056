// One running language server as the message layer sees it: its link,
// requests with ids and time limits, notifications, the handling of every
// message the server sends (its own requests answered at once, diagnostics
// turned into "lsp-diagnostics" events, responses routed to their waiters).
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::lsp {

// Emits an event to the interface.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

// How a server is reached: a child process here or a relay through a host's
// file service.
class LspLink {
 public:
  virtual ~LspLink() = default;
  // Delivers one whole message body; the error is the link's text.
  virtual std::expected<void, std::string> send(std::string_view body) = 0;
  // Ends the server process.
  virtual void stop() = 0;
  // The server's output has ended: reap what is left of it.
  virtual void ended() = 0;
};

struct ServerKey {
  std::string host;  // "" for this computer
  std::string cwd;   // as the interface sent it
  std::string id;    // the server's id
  auto operator<=>(const ServerKey&) const = default;
};

// A request's one-shot wait for its response.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> message;
  bool dropped = false;
};

struct LspServer {
  ServerKey key;
  std::string root;  // the real project folder; paths and URIs are made from it
  std::unique_ptr<LspLink> link;
  std::atomic<bool> alive{true};
  std::atomic<int64_t> next_id{1};
  std::mutex pending_mu;
  std::map<int64_t, std::shared_ptr<Waiter>> pending;
  std::mutex documents_mu;
  std::map<std::string, int64_t> documents;  // URI → version
  EventSink sink;
};
using ServerPtr = std::shared_ptr<LspServer>;

inline constexpr std::string_view kEnded = "The language server ended.";
inline constexpr std::string_view kNoAnswer = "The language server did not answer.";

// The compact bodies, keys in the protocol's usual order.
std::string request_body(int64_t id, std::string_view method, const Json& params);
std::string notification_body(std::string_view method, const Json& params);

std::expected<void, std::string> lsp_notify(LspLink& link, std::string_view method, const Json& params);
// The response's result, or the error text; waits at most `limit_s` seconds.
std::expected<Json, std::string> lsp_request(LspServer& server, std::string_view method, const Json& params,
                                             uint32_t limit_s);

// One message from the server, on its reader thread.
void handle_lsp_message(LspServer& server, const Json& message);

// One diagnostic as the interface receives it, or none when its range is not
// usable.
std::optional<Json> diagnostic_record(const Json& diagnostic);
// The "lsp-diagnostics" payload for a publishDiagnostics notification, or
// none for a file outside the project or an unusable URI.
std::optional<Json> diagnostics_event(const LspServer& server, const Json& notification);

}  // namespace ondrel::lsp

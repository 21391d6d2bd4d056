/*
 * Finds or launches the language server for a file, opens or updates the file in it, and stops
 * servers singly, by project or all at once. Opening goes from the file's extension to a server
 * spec, then through ensure_server, which consults the server table, the remembered failures, the
 * admission probe and the start itself. A server enters the table only after its handshake, so
 * lookups do not see one that is still starting. Launches are serialized per key, while failures
 * and start locks sit in process-wide maps with a mutex each.
 */
#include "features/lsp/manager.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/parallel.hpp"
#include "features/code/project_files.hpp"
#include "features/lsp/links.hpp"
#include "features/lsp/server_table.hpp"

namespace ondrel::lsp {

namespace {

using K = StartFailure::Kind;
using Clock = std::chrono::steady_clock;

constexpr auto kFailureMemory = std::chrono::seconds(60);
constexpr uint32_t kInitializeLimitS = 60;
// For a local server this wait and the 2 seconds its link allows after SIGTERM add up to about 4
// seconds, which fits within kQuitStopLimit.
constexpr uint32_t kShutdownLimitS = 2;
// All the servers together at quit: a host that does not answer holds each
// of its calls for the service's whole call limit, so whatever has not ended
// by then ends with the process.
constexpr std::chrono::seconds kQuitStopLimit{5};

std::mutex g_locks_mu;
// One mutex per key, so a slow launch holds up only callers that want the same server.
std::map<ServerKey, std::shared_ptr<std::mutex>> g_start_locks;
std::mutex g_failures_mu;
std::map<ServerKey, std::pair<Clock::time_point, StartFailure>> g_failures;

// This computer is stored as an empty host name, the same form stop_project compares with.
ServerKey key_of(const HostArg& host, const std::string& cwd, const std::string& id) {
  return ServerKey{host.value_or(""), cwd, id};
}

// Hands the failure back so that a caller can record and return it in one step. A newer failure
// for the key replaces the old one and restarts its time.
StartFailure remember(const ServerKey& key, StartFailure failure) {
  std::lock_guard lk(g_failures_mu);
  g_failures[key] = {Clock::now(), failure};
  return failure;
}

// "/home/a/proj" gives "proj"; a root without a slash is returned whole.
std::string last_part(const std::string& root) {
  size_t slash = root.rfind('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

// "denied\r\nmore" gives "denied"; text without a line break is kept whole.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

OpenedDocument answer(std::string_view state, std::optional<std::string> lang,
                      std::optional<std::string> note = std::nullopt) {
  return {std::string(state), std::move(lang), std::move(note)};
}

}  // namespace

Json initialize_params(const std::string& root) {
  std::string uri = path_to_uri(root);
  Json folder = Json::object();
  folder["uri"] = uri;
  folder["name"] = last_part(root);
  Json text_document = Json::object();
  text_document["synchronization"] = {{"didSave", false}, {"dynamicRegistration", false}};
  text_document["hover"] = {{"contentFormat", {"markdown", "plaintext"}}};
  text_document["definition"] = {{"linkSupport", true}};
  text_document["publishDiagnostics"] = {{"relatedInformation", false}, {"versionSupport", true}};
  Json caps = Json::object();
  // Declares UTF-16 as the only position encoding, so character offsets exchanged with the server
  // count UTF-16 units, not bytes.
  caps["general"] = {{"positionEncodings", {"utf-16"}}};
  caps["textDocument"] = std::move(text_document);
  caps["workspace"] = {{"configuration", true}, {"workspaceFolders", true}};
  caps["window"] = {{"workDoneProgress", false}};
  Json params = Json::object();
  params["processId"] = static_cast<int64_t>(::getpid());
  params["rootUri"] = uri;
  params["rootPath"] = root;
  params["workspaceFolders"] = Json::array({folder});
  params["clientInfo"] = {{"name", "Ondrel"}};
  params["capabilities"] = std::move(caps);
  return params;
}

std::expected<ServerPtr, StartFailure> ensure_server(const std::shared_ptr<HostFileService>& host_files,
                                                     const HostArg& host, const std::string& cwd,
                                                     const ServerSpec& spec, const EventSink& sink) {
  ServerKey key = key_of(host, cwd, spec.id);
  // Quick look without the start lock, so a running server is returned even while other launches
  // are under way.
  if (auto found = alive_in_table(key)) return found;
  std::shared_ptr<std::mutex> start_lock;
  {
    std::lock_guard lk(g_locks_mu);
    auto& slot = g_start_locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    // The copied pointer keeps the mutex alive while it is held, even if the map is cleared
    // meanwhile.
    start_lock = slot;
  }
  std::lock_guard launching(*start_lock);
  // Looked up again because another caller may have finished launching this server while this one
  // waited for the lock.
  if (auto found = alive_in_table(key)) return found;
  {
    std::lock_guard lk(g_failures_mu);
    auto it = g_failures.find(key);
    // A failure at second 0 is returned again at second 59 without a new probe; from second 60 on
    // the launch is tried afresh.
    if (it != g_failures.end() && Clock::now() - it->second.first < kFailureMemory)
      return std::unexpected(it->second.second);
  }
  auto root = code::check_project_dir(*host_files, host, cwd);
  // Not remembered, unlike the failures below, so the folder is checked again on the next call.
  if (!root) return std::unexpected(StartFailure{K::NotThere, {}});
  if (auto refused = admit_server(*host_files, host, *root, spec)) return std::unexpected(remember(key, *refused));
  auto started = host ? start_host_server(host_files, *host, *root, spec) : start_local_server(*root, spec);
  if (!started) return std::unexpected(remember(key, started.error()));

  auto server = std::make_shared<LspServer>();
  server->key = key;
  server->root = *root;
  server->link = std::move(started->link);
  server->sink = sink;
  // The reader has to run before the request below, since the answer to "initialize" arrives
  // through it. The server's fields are filled in first because the reader's thread may use them
  // at once.
  started->reader->start(server);

  auto init = lsp_request(*server, "initialize", initialize_params(*root), kInitializeLimitS);
  if (!init) {
    // The process or host session already exists here, so it has to be stopped before the failure
    // is reported.
    shutdown_server(server);
    return std::unexpected(
        remember(key, StartFailure{K::Refused, "The language server did not start: " + init.error()}));
  }
  (void)lsp_notify(*server->link, "initialized", Json::object());
  keep_in_table(server);
  return server;
}

OpenedDocument open_document_with_server(const std::shared_ptr<HostFileService>& host_files, const HostArg& host,
                                         const std::string& cwd, const std::string& path, const std::string& text,
                                         const EventSink& sink) {
  auto lang = language_for_path(path);
  if (!lang) return answer("none", std::nullopt);
  const std::string& name = lang->display;
  auto server = ensure_server(host_files, host, cwd, lang->spec, sink);
  if (!server) {
    const auto& f = server.error();
    switch (f.kind) {
      case K::NotThere: return answer("none", name, "No language server for " + name);
      case K::Refused: {
        std::string line = first_line(f.text);
        return answer("refused", name,
                      "No language server for " + name + ": " + (f.text.empty() ? "Ondrel refused it" : line));
      }
      case K::NoClientCalls:
        return answer("off", name, "No language server for " + name + ": Ondrel on this host has no client calls");
    }
  }
  // A path outside the project gives "none" without a note, although the server is running.
  auto full = project_file_path((*server)->root, path);
  if (!full) return answer("none", name);
  std::string uri = path_to_uri(*full);
  LspServer& s = **server;
  {
    // Held across the send as well, so that two callers with the same file cannot send their
    // versions out of order or both open it.
    std::lock_guard lk(s.documents_mu);
    auto it = s.documents.find(uri);
    if (it != s.documents.end()) {
      // The first opening sends version 1, the next call for the same URI sends 2 as a change. The
      // change has no range, so its text replaces the whole document.
      int64_t version = ++it->second;
      Json params = Json::object();
      params["textDocument"] = {{"uri", uri}, {"version", version}};
      params["contentChanges"] = Json::array({{{"text", text}}});
      (void)lsp_notify(*s.link, "textDocument/didChange", params);
    } else {
      s.documents[uri] = 1;
      Json doc = Json::object();
      doc["uri"] = uri;
      doc["languageId"] = lang->language_id;
      doc["version"] = 1;
      doc["text"] = text;
      (void)lsp_notify(*s.link, "textDocument/didOpen", Json{{"textDocument", doc}});
    }
  }
  return answer("ready", name);
}

Json open_document(const std::shared_ptr<HostFileService>& host_files, const HostArg& host, const std::string& cwd,
                   const std::string& path, const std::string& text, const EventSink& sink) {
  return write_record(open_document_with_server(host_files, host, cwd, path, text, sink));
}

std::optional<std::pair<ServerPtr, std::string>> server_for_file(const HostArg& host, const std::string& cwd,
                                                                 const std::string& path) {
  auto lang = language_for_path(path);
  if (!lang) return std::nullopt;
  auto server = alive_in_table(key_of(host, cwd, lang->spec.id));
  if (!server) return std::nullopt;
  auto full = project_file_path(server->root, path);
  if (!full) return std::nullopt;
  return std::pair{server, path_to_uri(*full)};
}

void stop_project(const HostArg& host, const std::string& cwd) {
  std::string h = host.value_or("");
  // Taken out of the table before they are stopped, so a later lookup does not find a server that
  // is on its way out.
  std::vector<ServerPtr> taken = take_project_servers(h, cwd);
  {
    std::lock_guard lk(g_failures_mu);
    std::erase_if(g_failures, [&](const auto& e) { return e.first.host == h && e.first.cwd == cwd; });
  }
  (void)stop_servers(std::move(taken));
}

void shutdown_server(const ServerPtr& server) {
  // A server already known to be dead is spared the requests, but its link is still stopped, which
  // reaps a local child. Clearing alive also lets a host reader leave its loop after its current
  // call.
  if (server->alive.load()) {
    (void)lsp_request(*server, "shutdown", nullptr, kShutdownLimitS);
    (void)lsp_notify(*server->link, "exit", nullptr);
  }
  server->alive.store(false);
  server->link->stop();
}

bool stop_servers(std::vector<ServerPtr> servers, std::optional<std::chrono::milliseconds> limit) {
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> done;
    size_t left = 0;
  };
  // Shared because detached threads may still mark themselves done after this function has
  // returned. It is filled in before a thread starts, so left cannot reach 0 early; an empty list
  // begins at 0 and does not wait.
  auto count = std::make_shared<Count>();
  count->done.assign(servers.size(), false);
  count->left = servers.size();
  // Marked done however the stop ends, a throw included.
  struct Mark {
    std::shared_ptr<Count> count;
    size_t i;
    ~Mark() {
      std::lock_guard lk(count->mu);
      count->done[i] = true;
      count->left--;
      count->cv.notify_all();
    }
  };
  std::vector<std::function<void()>> stops;
  stops.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i)
    stops.emplace_back([count, i, s = servers[i]]() mutable {
      // Made first so that it is destroyed last: the stop is counted only after the shutdown and
      // after this thread's reference to the server is dropped.
      Mark mark{count, i};
      shutdown_server(s);
      s.reset();
    });
  auto handles = spawn_server_stops(std::move(stops));
  if (limit) {
    std::unique_lock lk(count->mu);
    if (!count->cv.wait_for(lk, *limit, [&] { return count->left == 0; })) {
      // The rest keep stopping on their own threads; a child of this
      // computer is ended now rather than left to outlive its wait.
      std::vector<ServerPtr> late;
      // The list is built under the lock because the marks write to the same vector. The lock is
      // released before ended is called, so threads that finish meanwhile can still mark
      // themselves.
      for (size_t i = 0; i < servers.size(); ++i)
        if (!count->done[i]) late.push_back(servers[i]);
      lk.unlock();
      for (auto& h : handles) h.detach();
      for (auto& s : late) s->link->ended();
      return false;
    }
  }
  // In list order; a stop that ended abnormally is ignored.
  for (auto& h : handles) (void)h.join();
  return true;
}

void stop_all_language_servers() { (void)stop_servers(take_all_servers(), kQuitStopLimit); }

void reset_manager_for_tests() {
  {
    std::lock_guard lk(g_failures_mu);
    g_failures.clear();
  }
  // Taken after the failures lock has been released; the two are not held together here.
  std::lock_guard lk(g_locks_mu);
  g_start_locks.clear();
}

}  // namespace ondrel::lsp

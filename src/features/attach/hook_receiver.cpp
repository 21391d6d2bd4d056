#include "features/attach/hook_receiver.hpp"

#include <pthread.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/attach/hook_post.hpp"
#include "features/attach/loopback_http.hpp"

namespace ondrel {

namespace {

// Equal texts, compared without an early exit on the first differing byte,
// so the time taken tells nothing about a token.
bool same_target(std::string_view target, const std::string& route) {
  return target.size() == route.size() && sodium_memcmp(target.data(), route.data(), route.size()) == 0;
}

// Starts a detached thread for a handler (an empty name leaves it unnamed);
// false when the system gives none.
template <class F>
bool start_detached(const char* name, F&& body) {
  return start_named_thread(name, std::forward<F>(body)).has_value();
}

// The MCP service of the Orchestrator and of agents is not in this build: a call
// is answered with a JSON-RPC error that says so; a notification, which
// expects no answer, is accepted.
void answer_mcp_unavailable(ExchangePtr exchange) {
  auto body = json::parse(exchange->request.body);
  bool has_id = body && body->is_object() && body->contains("id");
  if (body && body->is_object() && !has_id) {
    exchange->respond(202);
    return;
  }
  Json answer{{"jsonrpc", "2.0"},
              {"id", has_id ? (*body)["id"] : Json(nullptr)},
              {"error", {{"code", -32601}, {"message", "The MCP service of Ondrel is not in this build."}}}};
  exchange->respond(200, "application/json", json::dump(answer));
}

// Another account gets the probe's answer and nothing else.
void answer_other_account(HttpExchange& exchange) {
  if (exchange.request.target == "/cloud-ping") exchange.respond(200, "text/plain; charset=UTF-8", ping_identity());
  else exchange.respond(403);
}

// False when the check refuses the session the request names; the request
// is then answered as if the route had no service.
bool sender_allowed(const HookSenderCheck& check, HttpExchange& exchange, bool host) {
  if (!check) return true;
  const std::string session(exchange.request.header("X-WS-Session").value_or(""));
  if (check(exchange.request, session, host)) return true;
  exchange.respond(204);
  return false;
}

}  // namespace

HookRoutes HookRoutes::make(std::string_view hook_token, std::string_view agent_token,
                            std::string_view host_hook_token) {
  auto at = [](std::string_view prefix, std::string_view token) { return std::string(prefix) + std::string(token); };
  return {at("/mcp/", hook_token),         at("/agent/", agent_token),   at("/permit/", hook_token),
          at("/permit/", host_hook_token), at("/overlap/", hook_token),  at("/overlap/", host_hook_token),
          at("/hook/", hook_token),        at("/hook/", host_hook_token)};
}

Route match_route(const HookRoutes& r, std::string_view target) {
  if (target == "/cloud-ping") return Route::cloud_ping;
  const std::pair<const std::string*, Route> table[] = {
      {&r.queen_mcp, Route::queen_mcp}, {&r.agent_mcp, Route::agent_mcp},
      {&r.permit, Route::permit},       {&r.permit_host, Route::permit_host},
      {&r.overlap, Route::overlap},     {&r.overlap_host, Route::overlap_host},
      {&r.hook, Route::hook},           {&r.hook_host, Route::hook_host}};
  for (const auto& [route, kind] : table)
    if (same_target(target, *route)) return kind;
  return Route::none;
}

const std::string& host_hook_token() {
  static const std::string token = new_random_token();
  return token;
}

const std::string& ping_identity() {
  static const std::string identity = [] {
    auto flag = text::env_text("ONDREL_CLOUD_HOST");
    bool cloud = flag && text::trim(*flag) == "1";
    return (cloud ? std::string("cloud-host:") : std::string()) + new_random_token();
  }();
  return identity;
}

std::chrono::seconds next_rebind_delay(std::chrono::seconds last, bool served_any) {
  if (served_any) return std::chrono::seconds(1);
  return std::min(last * 2, std::chrono::seconds(30));
}

struct HookReceiver::Current {
  std::mutex mu;
  std::condition_variable ended_cv;
  LoopbackServer* server = nullptr;
  bool stopped = false;
  bool ended = false;
};

std::expected<std::shared_ptr<HookReceiver>, std::string> HookReceiver::start(AppHandle& app,
                                                                              std::string_view agent_token,
                                                                              std::string hook_token, Options options) {
  auto server = LoopbackServer::listen(options.port, {}, answer_other_account);
  // Another program on the preferred port: any free port serves as well;
  // the files written after start name the one in use.
  if (!server) server = LoopbackServer::listen(0, {}, answer_other_account);
  if (!server) return std::unexpected(server.error());
  if (!options.sleep) options.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  uint16_t port = (*server)->port();
  auto routes = HookRoutes::make(hook_token, agent_token, host_hook_token());
  std::shared_ptr<HookReceiver> receiver(
      new HookReceiver(app, std::move(routes), std::move(hook_token), port, options));
  TRY(start_named_thread("hook-receiver",
                         [receiver, s = std::move(*server)]() mutable { receiver->run(std::move(s)); }));
  return receiver;
}

HookReceiver::HookReceiver(AppHandle& app, HookRoutes routes, std::string hook_token, uint16_t port, Options options)
    : app_(app),
      routes_(std::move(routes)),
      hook_token_(std::move(hook_token)),
      port_(port),
      options_(std::move(options)),
      current_(std::make_shared<Current>()) {}

void HookReceiver::drop_listener() {
  std::lock_guard lk(current_->mu);
  if (current_->server) current_->server->close();
}

void HookReceiver::stop() {
  std::unique_lock lk(current_->mu);
  current_->stopped = true;
  if (current_->server) current_->server->close();
  current_->ended_cv.wait(lk, [&] { return current_->ended; });
}

void HookReceiver::run(std::unique_ptr<LoopbackServer> server) {
  struct MarkEnded {
    Current& c;
    ~MarkEnded() {
      std::lock_guard lk(c.mu);
      c.ended = true;
      c.ended_cv.notify_all();
    }
  } mark{*current_};
  std::chrono::seconds delay{1};
  while (true) {
    {
      std::lock_guard lk(current_->mu);
      current_->server = server.get();
      if (current_->stopped) server->close();
    }
    bool served = false;
    while (auto exchange = server->next()) {
      served = true;
      serve_one(std::move(exchange));
    }
    {
      std::lock_guard lk(current_->mu);
      current_->server = nullptr;
      if (current_->stopped) return;
    }
    server.reset();
    delay = next_rebind_delay(delay, served);
    log_line("hook receiver", "accept loop ended; binding 127.0.0.1:%u again in %llds", port_,
             static_cast<long long>(delay.count()));
    options_.sleep(delay);
    // The same port, never another: the written settings and endpoint file
    // name it.
    while (true) {
      {
        std::lock_guard lk(current_->mu);
        if (current_->stopped) return;
      }
      auto again = LoopbackServer::listen(port_, {}, answer_other_account);
      if (again) {
        server = std::move(*again);
        break;
      }
      log_line("hook receiver", "127.0.0.1:%u not bound yet (%s); retrying", port_, again.error().c_str());
      options_.sleep(std::chrono::seconds(1));
    }
  }
}

void HookReceiver::serve_one(ExchangePtr exchange) {
  if (exchange->request.other_account) {
    answer_other_account(*exchange);
    return;
  }
  const Route route = match_route(routes_, exchange->request.target);
  switch (route) {
    case Route::cloud_ping: exchange->respond(200, "text/plain; charset=UTF-8", ping_identity()); return;
    case Route::queen_mcp:
    case Route::agent_mcp:
      if (options_.mcp)
        start_detached("", [mcp = options_.mcp, agent = route == Route::agent_mcp, e = std::move(exchange)]() mutable {
          mcp(std::move(e), agent);
        });
      else start_detached("", [e = std::move(exchange)]() mutable { answer_mcp_unavailable(std::move(e)); });
      return;
    // The sender check reads the system's process table, so it runs on the
    // handler's thread and the receiver goes on at once.
    case Route::permit:
    case Route::permit_host:
      start_detached("", [sender = options_.hook_sender, permit = options_.permit, host = route == Route::permit_host,
                          e = std::move(exchange)]() mutable {
        if (!sender_allowed(sender, *e, host)) return;
        // Without the permit service no answer body leaves the decision to
        // Claude Code's own permission flow.
        if (permit) permit(std::move(e));
        else e->respond(204);
      });
      return;
    case Route::overlap:
    case Route::overlap_host:
      if (!start_detached("overlap-check", [sender = options_.hook_sender, check = options_.overlap,
                                            host = route == Route::overlap_host, e = std::move(exchange)]() mutable {
            if (!sender_allowed(sender, *e, host)) return;
            if (check) check(std::move(e), host);
            else e->respond(204);
          }))
        log_line("", "overlap-check thread did not start");
      return;
    case Route::hook:
    case Route::hook_host:
      handle_hook_post(app_, std::move(exchange), /*host=*/route == Route::hook_host, options_.hook_sender);
      return;
    case Route::none: exchange->respond(404); return;
  }
}

}  // namespace ondrel

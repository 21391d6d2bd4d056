#include "features/attach/hook_post.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app_api/app_handle.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/agent_events/hook_events.hpp"
#include "features/attach/loopback_http.hpp"
#include "features/claude_stream/stream_session.hpp"

namespace ondrel {

namespace {

// The reader of the shared JSON helpers with the tighter nesting limit of
// hook posts, which come from any local process.
class HookBodyBuilder : public json::ValueBuilder {
 public:
  HookBodyBuilder() : json::ValueBuilder("the hook post nests deeper than 128 levels") {}
  bool start_object(std::size_t n) override { return deeper() && json::ValueBuilder::start_object(n); }
  bool start_array(std::size_t n) override { return deeper() && json::ValueBuilder::start_array(n); }
  bool end_object() override {
    --depth_;
    return json::ValueBuilder::end_object();
  }
  bool end_array() override {
    --depth_;
    return json::ValueBuilder::end_array();
  }

 private:
  bool deeper() {
    if (depth_ >= kHookPostDepth) {
      error = "the hook post nests deeper than 128 levels";
      return false;
    }
    ++depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

// Emits the post's event unless a live stream session reports it itself,
// then answers 204.
void emit_and_answer(AppHandle& app, const Json& post, bool stream_alive, HttpExchange& exchange) {
  if (auto envelope = agent_events::hook_to_agent_event(post))
    if (agent_events::passes_stream_filter(*envelope, stream_alive)) app.emit_json(events::agent_event, *envelope);
  exchange.respond(204);
}

std::mutex g_review_step_mu;
ReviewShellStep g_review_step;

void review_shell_step(const Json& post, bool host) {
  ReviewShellStep step;
  {
    std::lock_guard lock(g_review_step_mu);
    step = g_review_step;
  }
  if (step) step(post, host);
}

}  // namespace

std::expected<Json, std::string> parse_hook_body(std::string_view text) {
  HookBodyBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(std::move(builder.error));
  return std::move(builder.root);
}

void set_review_shell_step(ReviewShellStep step) {
  std::lock_guard lock(g_review_step_mu);
  g_review_step = std::move(step);
}

bool stream_session_alive(std::string_view key) { return claude_stream::stream_session_running(std::string(key)); }

void handle_hook_post(AppHandle& app, std::unique_ptr<HttpExchange> exchange, bool host, const HookSenderCheck& check) {
  const auto& req = exchange->request;
  std::optional<std::string> key;
  if (auto k = req.header("X-WS-Session")) key = std::string(*k);
  // Only a post that names its session in the header is one of a stream
  // session's own; whether that session still runs is asked first.
  const bool stream_alive = key && stream_session_alive(*key);

  auto post = parse_hook_body(text::is_valid_utf8(req.body) ? std::string_view(req.body) : std::string_view());
  if (!post) {
    exchange->respond(204);
    return;
  }
  if (key && post->is_object()) (*post)["ws_session"] = *key;
  // The session the post speaks for: the header's, else the body's own.
  std::string session = key.value_or("");
  if (!key && post->is_object())
    if (auto own = post->find("ws_session"); own != post->end() && own->is_string()) session = own->get<std::string>();
  if (check && !check(req, session, host)) {
    exchange->respond(204);
    return;
  }
  if (agent_events::is_review_shell_post(*post)) {
    if (!start_named_thread("review-shell",
                            [&app, post = std::move(*post), host, stream_alive, e = std::move(exchange)]() mutable {
                              review_shell_step(post, host);
                              emit_and_answer(app, post, stream_alive, *e);
                            }))
      log_line("", "review-shell thread did not start");
    return;
  }
  emit_and_answer(app, *post, stream_alive, *exchange);
}

}  // namespace ondrel

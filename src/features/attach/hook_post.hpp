// Hook posts: a hook command of an agent session posts the hook's JSON input
// with the session's key in X-WS-Session; the post becomes at most one
// "agent-event" for the interface and is answered 204 with no body.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

class AppHandle;
class HttpExchange;
struct HttpRequest;

// Whether the post's client may speak for the session it names (empty: it
// names none), or why not. The check itself logs what it refuses.
using HookSenderCheck =
    std::function<std::expected<void, std::string>(const HttpRequest& request, std::string_view session, bool host)>;

// Nesting a hook post may have; deeper posts are refused while they are read.
inline constexpr std::size_t kHookPostDepth = 128;

// One JSON value, refused when it nests deeper than kHookPostDepth or when
// anything but spaces, tabs and line ends follows it.
std::expected<Json, std::string> parse_hook_body(std::string_view text);

// Whether the session named by a key is driven by Claude's stream mode and
// its agent still runs: the stream then reports the post's events itself.
bool stream_session_alive(std::string_view key);

// Answers the post (on this thread, or on the "review-shell" thread for a
// shell command that the change review must see) after emitting its event.
// `host`: the post came through the host variant of the route. A post the
// check refuses is answered and dropped; a turn it starts gets its point in
// the session's own folder only (without a check, none).
void handle_hook_post(AppHandle& app, std::unique_ptr<HttpExchange> exchange, bool host,
                      const HookSenderCheck& check = {});

// What the change review does with a shell command's post, on its
// "review-shell" thread before the post's usual handling (`host` as above).
// Nothing until the review sets it.
using ReviewShellStep = std::function<void(const Json& post, bool host)>;
void set_review_shell_step(ReviewShellStep step);

}  // namespace ondrel

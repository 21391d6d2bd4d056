/*
 * Answers MCP's JSON-RPC messages sent by HTTP POST. A request is parsed, its caller identified,
 * and its message, or each message of a batch in turn, handled under that one verdict. A tool call
 * then passes the catalogue, the verdict, the tool gate and the Orchestrator's check before it
 * takes a waiting place and goes to the page. The count of waiting places is shared by all
 * requests in the process, so whoever takes places must give the same number back. Refusals by
 * identity or gate are logged before they are answered.
 */
#include "features/queen/endpoint.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "app_api/app_config.hpp"
#include "app_api/app_handle.hpp"
#include "features/caller/peer_process.hpp"
#include "features/queen/catalogue.hpp"
#include "features/queen/refusal_log.hpp"
#include "features/queen/round_trip.hpp"
#include "features/queen/tool_gate.hpp"

namespace ondrel {

namespace {

// Answered when the client names no version as a string.
constexpr std::string_view kProtocol = "2025-06-18";

// The version a client asks for is answered as asked; the client decides
// whether it goes on.
std::string answered_protocol(const Json& params) {
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
    return params["protocolVersion"].get<std::string>();
  return std::string(kProtocol);
}
constexpr std::string_view kInstructions =
    "Tools of the Ondrel app: read all of this app (sessions, states, conversations, agent bus) and act in it (start "
    "sessions, make folders).";

Json tool_text(std::string_view text) { return Json::array({Json{{"type", "text"}, {"text", std::string(text)}}}); }

// Empty for anything without a method in text form, so callers can compare at once and such a
// message ends as "method not found".
std::string method_of(const Json& msg) {
  if (msg.is_object() && msg.contains("method") && msg["method"].is_string()) return msg["method"].get<std::string>();
  return {};
}

CallerRecord record_of(const CallerIdentity& id) { return CallerRecord{id.session, id.kind, id.pid, id.pid_source}; }

// None when the refusal could not tell the caller's kind; a missing session alone becomes an empty
// one.
std::optional<KnownCaller> known_of(const CallerRefusal& r) {
  if (!r.kind) return std::nullopt;
  return KnownCaller{r.session.value_or(""), *r.kind};
}

// Tool calls waiting for the page, overall and per caller.
class WaitingCalls {
 public:
  // None means a place was taken, which leave must give back; a sentence means none was. The test
  // and the count share one lock, so two calls cannot both take the last place.
  std::optional<std::string> enter(const std::string& caller, const McpEndpointOptions& o) {
    std::lock_guard lk(mu_);
    if (total_ >= o.max_waiting) return "Too many tool calls are waiting for the app; try again shortly.";
    if (per_[caller] >= o.max_waiting_per_caller)
      return "Too many of your tool calls are waiting for the app; try again when one has answered.";
    ++total_;
    ++per_[caller];
    return std::nullopt;
  }
  // Up to `wanted` places at once, as many as the limits leave.
  size_t enter_many(const std::string& caller, size_t wanted, const McpEndpointOptions& o) {
    std::lock_guard lk(mu_);
    // Looked up with contains first, so that asking adds no empty entry to the map.
    const size_t mine = per_.contains(caller) ? per_[caller] : 0;
    // Compared before subtracting, as the sizes are unsigned and the limits come with each call.
    // With 8 of 10 places in use overall, 1 of 4 by this caller and 5 wanted, the result is min(5,
    // 2, 3) = 2.
    const size_t free_total = o.max_waiting > total_ ? o.max_waiting - total_ : 0;
    const size_t free_mine = o.max_waiting_per_caller > mine ? o.max_waiting_per_caller - mine : 0;
    const size_t got = std::min({wanted, free_total, free_mine});
    if (got == 0) return 0;
    total_ += got;
    per_[caller] += got;
    return got;
  }
  // The count must be what enter or enter_many gave to the same key: more would wrap the unsigned
  // totals.
  void leave(const std::string& caller, size_t count = 1) {
    if (count == 0) return;
    std::lock_guard lk(mu_);
    total_ -= count;
    // A caller with nothing waiting is erased, so the map holds no more than the callers now
    // waiting.
    if ((per_[caller] -= count) == 0) per_.erase(caller);
  }

 private:
  std::mutex mu_;
  size_t total_ = 0;
  std::map<std::string, size_t> per_;
};

WaitingCalls& waiting_calls() {
  static WaitingCalls w;
  return w;
}

// The prefixes keep a session named "42" ("s:42") apart from process 42 ("p:42"). Callers with
// neither a session nor a process share one count per kind.
std::string caller_key(const CallerRecord& r) {
  if (!r.session.empty()) return "s:" + r.session;
  if (r.pid) return "p:" + std::to_string(*r.pid);
  return "k:" + std::string(caller_kind_text(r.kind));
}

std::string answer_text(const Json& value) {
  // A string goes out as it is; dumping it would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value, 2);
}

// The checks run from the cheapest to the waiting place, so that a call refused early has no place
// to give back. An unknown tool is a JSON-RPC error; the later refusals are tool results marked
// isError, which reach the agent as text.
Json tools_call(AppHandle& app, const Json& id, const Json& params, const McpCallContext& ctx,
                const McpEndpointOptions& o) {
  std::string name;
  Json args = Json::object();
  if (params.is_object()) {
    if (params.contains("name") && params["name"].is_string()) name = params["name"].get<std::string>();
    if (params.contains("arguments")) args = params["arguments"];
  }
  const Json tools = queen_mcp_tools();
  if (!catalogue_has_tool(tools, name)) return rpc_error(id, -32602, "unknown tool " + name);
  if (const auto* refused = std::get_if<CallerRefusal>(&ctx.verdict)) {
    log_refused_call(name, ctx.named_session, known_of(*refused), refused->process_text, refused->message);
    return tool_error_result(id, refused->message + " This call was refused and logged.");
  }
  // The refusal returned above, so the verdict holds an identity here.
  const CallerRecord caller = record_of(std::get<CallerIdentity>(ctx.verdict));
  if (auto no = tool_gate(caller.kind, name)) {
    log_refused_call(name, ctx.named_session, KnownCaller{caller.session, caller.kind}, pid_text(caller), *no);
    return tool_error_result(id, *no);
  }
  if (caller.kind == CallerKind::queen && o.queen_check)
    if (auto stop = o.queen_check(caller.session, name, args)) return tool_error_result(id, *stop);
  std::optional<std::string> note;
  // Taken before the round trip, which moves the arguments away; the note is added at the end, to
  // an answer that succeeded.
  if (o.overlap_note) note = o.overlap_note(name, args);

  const std::string key = caller_key(caller);
  if (ctx.batch_places) {
    // The batch took its places before its first call ran.
    if (*ctx.batch_places == 0)
      return tool_error_result(id,
                               "Too many of your tool calls are waiting for the app; try again when one has answered.");
    // The count belongs to the whole batch and is not raised again after a call. With 2 places for
    // 5 calls, the first two to get here run and the other three are turned away.
    --*ctx.batch_places;
  } else if (auto full = waiting_calls().enter(key, o)) {
    return tool_error_result(id, *full);
  }
  // A place from the batch is given back by queen_mcp_http after the last message; giving it back
  // here as well would count it twice.
  const bool own_place = !ctx.batch_places;
  // A secret request is settled in the core (the page only answers its
  // check and shows the card); it waits like any other call.
  if (name == "cloud_request_secret" && o.request_secret) {
    auto answer = o.request_secret(args, caller);
    if (own_place) waiting_calls().leave(key);
    if (!answer) return tool_error_result(id, answer.error());
    return rpc_result(id, Json{{"content", tool_text(*answer)}});
  }
  auto result = queen_tool_round_trip(app, name, std::move(args), caller, o.tool_wait);
  // Given back before the result is looked at, so a failed round trip frees its place too.
  if (own_place) waiting_calls().leave(key);
  if (!result) return tool_error_result(id, result.error());
  std::string text = answer_text(*result);
  if (note) text += *note;
  return rpc_result(id, Json{{"content", tool_text(text)}});
}

}  // namespace

Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpc_error(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::string(message)}}}};
}

Json tool_error_result(const Json& id, std::string_view message) {
  return rpc_result(id, Json{{"content", tool_text(message)}, {"isError", true}});
}

// The verdict matters here to initialize and tools/call alone; ping and tools/list are answered
// without it.
std::optional<Json> queen_mcp_handle(AppHandle& app, const Json& message, const McpCallContext& ctx,
                                     const McpEndpointOptions& options) {
  // A message without an id is a notification: it gets no answer and is not carried out, even when
  // it is a tools/call. An id of null counts as present.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  const Json& id = message["id"];
  // Nothing else of the message is checked ("jsonrpc" among it); a missing
  // method is not found like any unknown one.
  const std::string method = method_of(message);
  // Null stands for missing params; the functions that read them test for an object first.
  const Json params = message.contains("params") ? message["params"] : Json(nullptr);
  if (method == "ping") return rpc_result(id, Json::object());
  if (method == "initialize") {
    if (const auto* refused = std::get_if<CallerRefusal>(&ctx.verdict)) {
      log_refused_call("initialize", ctx.named_session, known_of(*refused), refused->process_text, refused->message);
      return rpc_error(id, -32001, refused->message + " This connection was refused and logged.");
    }
    return rpc_result(
        id, Json{{"protocolVersion", answered_protocol(params)},
                 {"capabilities", Json{{"tools", Json::object()}}},
                 {"serverInfo", Json{{"name", "cloud"}, {"title", "Ondrel"}, {"version", std::string(app_version())}}},
                 {"instructions", std::string(kInstructions)}});
  }
  if (method == "tools/list") return rpc_result(id, Json{{"tools", queen_mcp_tools()}});
  if (method == "tools/call") return tools_call(app, id, params, ctx, options);
  return rpc_error(id, -32601, "method not found");
}

// Each path out responds exactly once. The caller is identified before any message is handled, and
// one verdict then serves the whole batch.
void queen_mcp_http(AppHandle& app, ExchangePtr exchange, bool agent_endpoint, const McpEndpointOptions& options) {
  const HttpRequest& req = exchange->request;
  if (req.method != "POST") {
    exchange->respond(405);
    return;
  }
  // A missing header and an empty one read the same from here on.
  auto header = [&](std::string_view name) { return std::string(req.header(name).value_or("")); };
  CallerRequest query;
  query.session_header = header("X-WS-Session");
  query.token = header("Mcp-Session-Id");
  query.proof = header("X-WS-Proof");
  query.lead = header("X-Cloud-Lead");
  query.queen_endpoint = !agent_endpoint;

  std::string_view body = req.body;
  // A body over the limit is cut, not refused by its size; cut in the middle of a value, it gets
  // the parse error below.
  if (body.size() > kMcpMaxBody) body = body.substr(0, kMcpMaxBody);
  query.body = std::string(body);
  auto parsed = json::parse(body);
  if (!parsed) {
    exchange->respond(400, "text/plain; charset=UTF-8", json::dump(rpc_error(nullptr, -32700, "parse error")));
    return;
  }
  const Json& msg = *parsed;
  // Just a message sent on its own counts as an initialize, while one tools/call anywhere in a
  // batch marks the whole request as a tool call.
  query.initialize = msg.is_object() && method_of(msg) == "initialize";
  if (msg.is_array()) {
    for (const auto& m : msg)
      if (method_of(m) == "tools/call") query.tools_call = true;
  } else {
    query.tools_call = method_of(msg) == "tools/call";
  }

  // A call may wait for the page for minutes: the server's connection
  // limit is for requests being read, and waiting calls have their own.
  if (query.tools_call) exchange->leave_server_count();
  // Only an initialize and a tool call are decided by the caller's process:
  // listing and pings pay for the walk over every process only when they are
  // refused, so that the refusal log names the caller's process all the same.
  std::optional<uint32_t> peer;
  // The lookup needs both ends of the connection.
  const bool can_look = req.peer && req.local;
  if ((query.initialize || query.tools_call) && can_look) peer = find_peer_process(*req.peer, *req.local);

  McpCallContext ctx{identify_caller(query, peer, options.probe), query.session_header};
  // A refusal made without a known process is judged again once the process is found, so the
  // verdict itself may change. This also gives a tool call whose first lookup found nothing a
  // second try.
  if (!peer && can_look && std::holds_alternative<CallerRefusal>(ctx.verdict))
    if ((peer = find_peer_process(*req.peer, *req.local))) ctx.verdict = identify_caller(query, peer, options.probe);
  // In MCP's HTTP transport a 404 tells the client that its session is gone and that it must
  // initialize anew. It is sent before any message is handled, so nothing of a batch has run.
  if (const auto* refused = std::get_if<CallerRefusal>(&ctx.verdict); refused && refused->start_again) {
    log_refused_call(method_of(msg), query.session_header, known_of(*refused), refused->process_text, refused->message);
    Json id = msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr);
    exchange->respond(404, "text/plain; charset=UTF-8", json::dump(rpc_error(id, -32001, refused->message)));
    return;
  }
  Json answer;
  if (msg.is_array()) {
    // Checked before any place is taken or message handled, so the batch is refused whole, with
    // one error in place of an array.
    if (msg.size() > kMcpMaxBatch) {
      exchange->respond(
          200, "application/json",
          json::dump(rpc_error(nullptr, -32600,
                               "A batch holds at most " + std::to_string(kMcpMaxBatch) + " messages; this one held " +
                                   std::to_string(msg.size()) + ". Nothing of it was carried out.")));
      return;
    }
    // The batch's tool calls count against the caller's waiting calls
    // together, before the first of them runs.
    size_t calls = 0;
    // The same test queen_mcp_handle makes: a call without an id never runs and needs no place.
    for (const auto& m : msg)
      if (m.is_object() && m.contains("id") && method_of(m) == "tools/call") ++calls;
    std::string key;
    size_t places = 0;
    // A refused caller takes no places. Its calls are stopped by the verdict in tools_call before
    // the places are looked at.
    if (const auto* who = std::get_if<CallerIdentity>(&ctx.verdict); who && calls > 0) {
      key = caller_key(record_of(*who));
      places = waiting_calls().enter_many(key, calls, options);
    }
    // The calls count `places` down through ctx, so the number taken is kept apart for giving
    // back.
    const size_t taken = places;
    ctx.batch_places = &places;
    answer = Json::array();
    size_t answered = 0;
    for (const auto& m : msg) {
      // Tested before a message, not after, so the answer that crosses the limit is still sent. If
      // the third crosses it, the fourth is the first to be turned away; one without an id is
      // passed over in silence.
      if (answered > kMcpMaxBatchAnswer) {
        if (m.is_object() && m.contains("id"))
          answer.push_back(rpc_error(m["id"], -32603,
                                     "The answer to this batch grew past " + std::to_string(kMcpMaxBatchAnswer >> 20) +
                                         " MiB before this message; it was not carried out. Send it again."));
        continue;
      }
      if (auto a = queen_mcp_handle(app, m, ctx, options)) {
        // Dumped here just to be measured; the whole array is dumped again for the response.
        answered += json::dump(*a).size();
        answer.push_back(std::move(*a));
      }
    }
    // Places the batch took and its calls did not use, and those they used.
    waiting_calls().leave(key, taken);
    // A batch that was empty or held nothing but notifications has no answers; null sends it the
    // way of a single notification, to the 202 below.
    if (answer.empty()) answer = nullptr;
  } else if (auto a = queen_mcp_handle(app, msg, ctx, options)) {
    answer = std::move(*a);
  }
  if (answer.is_null()) {
    exchange->respond(202);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // The client sends this token back in the same header, where it is read into query.token on its
  // next request.
  if (const auto* who = std::get_if<CallerIdentity>(&ctx.verdict); who && who->token)
    headers.emplace_back("Mcp-Session-Id", *who->token);
  exchange->respond(200, "application/json", json::dump(answer), headers);
}

}  // namespace ondrel

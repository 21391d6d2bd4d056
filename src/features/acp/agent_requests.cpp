/*
 * Answers the requests an agent sends to its client, picking a handler by method name. File reads
 * and writes are settled within the same call, through the companion tool. A permission prompt
 * that no rule decides, and each question, is instead parked in the session's pending table and
 * announced with an event. `respond_to_request` later takes the entry out under the table's mutex
 * and answers with the JSON-RPC id kept in it, so a parked request must be in the table before its
 * event goes out.
 */
#include "features/acp/agent_requests.hpp"

#include <mutex>

#include "features/acp/client_calls.hpp"
#include "features/acp/queen_rules.hpp"
#include "features/acp/terminals.hpp"

namespace ondrel::acp {

namespace {

// Gives null for a non-object as well as for a missing key, so lookups can be chained on unchecked
// input. A key that holds JSON null still gives a pointer. The pointer leads into `obj` and lasts
// only as long as that value stays unchanged.
const Json* field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type counts as missing, but an empty string that is present is returned, not
// the fallback.
std::string text_or(const Json& obj, const char* key, std::string fallback) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// Both integer forms are tested because Json stores signed and unsigned numbers apart. 12 passes;
// -1, 3.5 and "12" give none.
std::optional<uint64_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

void reply_error(AcpSession& session, const Json& id, const RpcError& e) {
  acp_reply_error(session, id, e.code, e.message);
}

Json selected(const std::string& option) {
  return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option}}}};
}

// ---- permission prompts and questions

void request_permission(const SessionPtr& session, const Json& id, const Json& params) {
  // This hook goes first: when it picks an option, the answer is sent at once, and neither the
  // role's rules nor the person is asked.
  if (auto rules = queen_rules(); rules.permission) {
    if (auto option = rules.permission(session->ws_session, params)) {
      acp_reply(*session, id, selected(*option));
      return;
    }
  }
  const std::string key = "perm-" + request_id_text(id);
  const Json* tc = field(params, "toolCall");
  const Json tool_call = tc ? *tc : Json(nullptr);
  const Json* raw_input = field(tool_call, "rawInput");
  Json input = raw_input ? *raw_input : Json::object();

  // The command becomes one display line; in an array, words that are not text are skipped, so
  // ["git", 3, "status"] gives "git status".
  std::string detail;
  if (const Json* command = field(input, "command")) {
    if (command->is_string()) {
      detail = command->get<std::string>();
    } else if (command->is_array()) {
      bool first = true;
      for (const auto& word : *command) {
        if (!word.is_string()) continue;
        if (!first) detail += ' ';
        detail += word.get<std::string>();
        first = false;
      }
    }
  }
  // Without a command, the first location's path serves as the detail. `contains` has to come
  // before `at`, which throws when the path is not there.
  if (detail.empty()) {
    Json::json_pointer p("/locations/0/path");
    if (tool_call.is_object() && tool_call.contains(p) && tool_call.at(p).is_string())
      detail = tool_call.at(p).get<std::string>();
  }
  const std::string kind = text_or(tool_call, "kind", "");
  const std::string label = text_or(tool_call, "title", text_or(tool_call, "kind", "a tool"));
  const Json* options = field(params, "options");

  RolePolicy policy = role_policy_snapshot(*session);
  // A denied kind must equal the tool call's kind exactly. The refusal prefers "reject_once", so
  // it covers just this call where the agent offers that, then "reject_always"; with neither, the
  // request is answered as cancelled. Nothing is parked on this path.
  for (const auto& denied : policy.kinds) {
    if (denied != kind) continue;
    Json none = Json::array();
    const Json& opts = options ? *options : none;
    auto reject = option_id_of_kind(opts, "reject_once");
    if (!reject) reject = option_id_of_kind(opts, "reject_always");
    acp_reply(*session, id, reject ? selected(*reject) : cancelled_answer(PendingAgentRequest::Kind::Permission));
    role_notice(*session,
                "Rejected \u201c" + label + "\u201d: the " + policy.name + " role does not use " + kind + " tools.");
    return;
  }

  // Missing texts become empty strings rather than dropping the option. An empty id sent back to
  // `respond_to_request` counts as cancelled.
  Json perm_options = Json::array();
  if (options && options->is_array()) {
    for (const auto& o : *options)
      perm_options.push_back(Json{
          {"id", text_or(o, "optionId", "")}, {"label", text_or(o, "name", "")}, {"kind", text_or(o, "kind", "")}});
  }
  // Parked before the event is emitted: an answer may come as soon as the event is out, and would
  // otherwise find nothing under the key.
  insert_pending_request(*session, key, PendingAgentRequest{PendingAgentRequest::Kind::Permission, id, std::nullopt});
  emit_agent_event(*session,
                   Json{{"type", "needs_permission"},
                        {"request_id", key},
                        {"tool", label},
                        {"detail", detail},
                        {"input", input},
                        {"options", perm_options}},
                   params);
}

void ask_question(const SessionPtr& session, const Json& id, const Json& params) {
  const std::string key = "ask-" + request_id_text(id);
  std::optional<std::string> answer_field;
  Json options = Json::array();
  const Json* schema = field(params, "requestedSchema");
  const Json* props = schema ? field(*schema, "properties") : nullptr;
  if (props && props->is_object() && !props->empty()) {
    // Just one property is asked for, and its name is kept so that the answer can be filed under
    // it.
    answer_field = props->begin().key();
    const Json& first = props->begin().value();
    const Json* en = field(first, "enum");
    const Json* one_of = field(first, "oneOf");
    // "enum" wins over "oneOf", and both over a boolean type. Choices that are not text are left
    // out: ["a", 2] offers only "a". Any other schema leaves the options empty.
    if (en && en->is_array()) {
      for (const auto& v : *en)
        if (v.is_string()) options.push_back(v);
    } else if (one_of && one_of->is_array()) {
      for (const auto& v : *one_of)
        if (const Json* c = field(v, "const"); c && c->is_string()) options.push_back(*c);
    } else if (text_or(first, "type", "") == "boolean") {
      // Offered as texts; `respond_to_request` turns them back into JSON booleans.
      options = Json::array({"true", "false"});
    }
  }
  const std::string text = text_or(params, "message", "The agent asks");
  insert_pending_request(*session, key, PendingAgentRequest{PendingAgentRequest::Kind::Question, id, answer_field});
  emit_agent_event(*session, Json{{"type", "question"}, {"request_id", key}, {"text", text}, {"options", options}},
                   params);
}

// ---- files

void read_text_file(const SessionPtr& session, const Json& id, const Json& params) {
  const Json* path = field(params, "path");
  if (!path || !path->is_string()) return acp_reply_error(*session, id, -32602, "path missing");
  std::vector<std::string> args{"--path", path->get<std::string>()};
  // A line or limit that is negative or not a whole number is left out of the call, not refused.
  if (auto line = non_negative(field(params, "line"))) args.insert(args.end(), {"--line", std::to_string(*line)});
  if (auto limit = non_negative(field(params, "limit"))) args.insert(args.end(), {"--limit", std::to_string(*limit)});
  auto answer = client_call(*session, "fs-read", args, std::nullopt);
  if (!answer) return reply_error(*session, id, answer.error());
  const Json* content = field(*answer, "content");
  // An answer of another kind or without text content becomes an error, so the agent can't take it
  // for an empty file.
  if (text_or(*answer, "kind", "") != "client.fs_read" || !content || !content->is_string())
    return acp_reply_error(*session, id, -32603, "Ondrel gave no read answer");
  acp_reply(*session, id, Json{{"content", *content}});
}

// Every refusal comes before the client call, so a request refused here leaves the file untouched.
void write_text_file(const SessionPtr& session, const Json& id, const Json& params) {
  const Json* path_v = field(params, "path");
  if (!path_v || !path_v->is_string()) return acp_reply_error(*session, id, -32602, "path missing");
  const Json* content_v = field(params, "content");
  if (!content_v || !content_v->is_string()) return acp_reply_error(*session, id, -32602, "content missing");
  const std::string& asked = path_v->get_ref<const std::string&>();
  if (auto refusal = queen_write_check(session->ws_session, session->cwd, asked))
    return acp_reply_error(*session, id, -32000, *refusal);
  RolePolicy policy = role_policy_snapshot(*session);
  if (policy.read_only) {
    std::string why = "The " + policy.name + " role does not write files.";
    role_notice(*session, "Refused a write to " + asked + ": " + why);
    return acp_reply_error(*session, id, -32603, why);
  }
  const std::string& content = content_v->get_ref<const std::string&>();
  // Counts bytes, not characters: 16 << 20 is 16,777,216, and content of exactly that size still
  // passes.
  if (content.size() > kMaxWriteBytes) return acp_reply_error(*session, id, -32602, "The content is larger than 16 MB");
  // In the Orchestrator's session the write goes to exactly the path that was
  // checked, not to one the companion tool resolves again.
  std::string path = asked;
  if (auto rules = queen_rules(); rules.is_queen && rules.is_queen(session->ws_session))
    path = checked_write_path(session->cwd, path);
  auto answer = client_call(*session, "fs-write", {"--path", path}, content);
  if (!answer) return reply_error(*session, id, answer.error());
  // The client call has already run here, which is why the error leaves open whether the file
  // changed. The check uses `path`, as it was sent, not `asked`.
  if (auto why = check_write_answer(*answer, path, content.size()))
    return acp_reply_error(*session, id, -32603, "Not confirmed: " + *why + " The file may or may not be written.");
  acp_reply(*session, id, nullptr);
}

}  // namespace

// ---- dispatch

void handle_agent_request(const SessionPtr& session, Json rpc_id, std::string method, Json params) {
  if (method == "session/request_permission") return request_permission(session, rpc_id, params);
  if (method == "elicitation/create") return ask_question(session, rpc_id, params);
  if (method == "fs/read_text_file") return read_text_file(session, rpc_id, params);
  if (method == "fs/write_text_file") return write_text_file(session, rpc_id, params);
  // True means the terminal code took the method, so the "not found" answer must stay behind it.
  if (handle_terminal_request(session, rpc_id, method, params)) return;
  acp_reply_error(*session, rpc_id, -32601, "Method not found: " + method);
}

// Number 7 gives "7", and "a b/c" gives "abc"; dropped characters don't count towards the 40. The
// result only names the entry: the reply uses the untouched id.
std::string request_id_text(const Json& id) {
  if (!id.is_string()) return id.dump();
  std::string out;
  for (char c : id.get_ref<const std::string&>()) {
    if (out.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out;
}

std::optional<std::string> option_id_of_kind(const Json& options, const std::string& kind) {
  if (!options.is_array()) return std::nullopt;
  for (const auto& o : options) {
    const Json* k = field(o, "kind");
    if (!k || !k->is_string() || k->get_ref<const std::string&>() != kind) continue;
    const Json* oid = field(o, "optionId");
    if (oid && oid->is_string()) return oid->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// The two kinds need different shapes: a permission answer nests its outcome, a question's answer
// has a flat "action".
Json cancelled_answer(PendingAgentRequest::Kind kind) {
  if (kind == PendingAgentRequest::Kind::Permission) return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
  return Json{{"action", "cancel"}};
}

void insert_pending_request(AcpSession& session, const std::string& key, PendingAgentRequest request) {
  std::lock_guard lk(session.agent_requests_mu);
  auto& table = session.pending_agent_requests;
  for (auto& [k, waiting] : table) {
    if (k != key) continue;
    // An entry already under the key is replaced and dropped.
    waiting = std::move(request);
    return;
  }
  table.emplace_back(key, std::move(request));
}

std::expected<void, std::string> respond_to_request(AcpSession& session, const std::string& request_id,
                                                    const std::string& option_id) {
  std::optional<PendingAgentRequest> taken;
  {
    // Finding and removing happen under one lock, so of two answers to the same request only one
    // gets the entry. The reply is sent after the lock is released and doesn't hold up other users
    // of the table.
    std::lock_guard lk(session.agent_requests_mu);
    auto& table = session.pending_agent_requests;
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->first != request_id) continue;
      // Moved out before `erase` destroys the entry; the loop must then stop, as `it` is no longer
      // valid.
      taken = std::move(it->second);
      table.erase(it);
      break;
    }
  }
  if (!taken) return std::unexpected("This question was already answered.");
  Json answer;
  if (taken->kind == PendingAgentRequest::Kind::Permission) {
    answer = option_id.empty() ? cancelled_answer(taken->kind) : selected(option_id);
  } else if (option_id.empty()) {
    // No choice on a question is sent as "decline", unlike the "cancel" of `cancelled_answer`.
    answer = Json{{"action", "decline"}};
  } else {
    // With field "ok" and option "true" the agent gets {"action":"accept","content":{"ok":true}};
    // without a field the content stays an empty object.
    Json value = option_id == "true" ? Json(true) : option_id == "false" ? Json(false) : Json(option_id);
    Json content = Json::object();
    if (taken->field) content[*taken->field] = std::move(value);
    answer = Json{{"action", "accept"}, {"content", std::move(content)}};
  }
  acp_reply(session, taken->rpc_id, std::move(answer));
  return {};
}

}  // namespace ondrel::acp

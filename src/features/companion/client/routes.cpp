#include "features/companion/client/routes.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/call_stats.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

bool string_in(const Json& array, std::string_view value) {
  if (!array.is_array()) return false;
  for (const auto& e : array)
    if (e.is_string() && e.get_ref<const std::string&>() == value) return true;
  return false;
}

bool route_matches(const Json& route, std::string_view kind, std::string_view method) {
  if (!route.is_object()) return false;
  auto k = route.find("kind");
  auto m = route.find("method");
  if (k == route.end() || !k->is_string() || k->get_ref<const std::string&>() != kind) return false;
  return m != route.end() && m->is_string() && text::iequals_ascii(m->get_ref<const std::string&>(), method);
}

std::optional<Json> find_route_with_path(const Json& capabilities, std::string_view kind, const std::string& path) {
  auto routes = capabilities.find("routes");
  if (routes == capabilities.end() || !routes->is_array()) return std::nullopt;
  for (const auto& r : *routes) {
    if (!route_matches(r, kind, "POST")) continue;
    auto p = r.find("path");
    if (p != r.end() && p->is_string() && p->get_ref<const std::string&>() == path) return r;
  }
  return std::nullopt;
}

// Sends one POST and sorts its outcome; drops the handle unless answered.
ServiceReply send_post(const std::string& socket, const std::string& path, const Json& body, const Headers& extra,
                       const std::string& label, std::chrono::nanoseconds answer_limit = kPostReadLimit,
                       Unreachable unreachable = Unreachable::NotOffered) {
  const auto start = Clock::now();
  auto exchange = socket_http_request(socket, "POST", path, json::dump(body), answer_limit, extra);
  ServiceReply reply;
  if (!exchange) {
    if (exchange.error().text) reply = ServiceReply::failed(*exchange.error().text);
    else if (unreachable == Unreachable::Failed)
      reply = ServiceReply::failed("the Ondrel service could not be reached");
  } else if (auto answer = parse_service_answer(exchange->status, exchange->body)) {
    reply = ServiceReply::answered(std::move(*answer), exchange->status);
  } else if (exchange->status != 404 && exchange->status != 405) {
    reply = ServiceReply::failed("the Ondrel service answered " + std::to_string(exchange->status), exchange->status);
  } else {
    reply.status = exchange->status;
  }
  bool ok = reply.kind == ServiceReply::Kind::Answered && reply.answer.ok;
  record_call_stats(label, Clock::now() - start, ok);
  if (reply.kind != ServiceReply::Kind::Answered) forget_service_handle();
  return reply;
}

bool fits(const Json& v, size_t max, bool digits_and_marks) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool letter = c >= 'a' && c <= 'z';
    bool extra = digits_and_marks ? ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') : c == '_';
    if (!letter && !extra) return false;
  }
  return true;
}

}  // namespace

bool project_scoped_kind(std::string_view kind) {
  return kind == "overlays.list" || kind == "overlays.removed" || kind == "checkpoints.list";
}

bool route_takes_project(const Json& route) {
  if (!route.is_object()) return false;
  if (route.value("project", Json()) == Json(true)) return true;
  auto params = route.find("params");
  return params != route.end() && string_in(*params, "project_root");
}

std::optional<Json> find_route(const Json& capabilities, std::string_view kind, std::string_view method) {
  auto routes = capabilities.find("routes");
  if (routes == capabilities.end() || !routes->is_array()) return std::nullopt;
  const bool scoped = project_scoped_kind(kind);
  for (const auto& r : *routes)
    if (route_matches(r, kind, method) && (!scoped || route_takes_project(r))) return r;
  return std::nullopt;
}

std::optional<std::string> route_path(const Json& route, const std::optional<std::string>& id, const Params& params) {
  auto p = route.find("path");
  if (p == route.end() || !p->is_string()) return std::nullopt;
  std::string path = p->get<std::string>();
  auto open = path.find('{');
  if (open != std::string::npos) {
    auto close = path.find('}', open);
    if (close == std::string::npos || !id) return std::nullopt;
    path.replace(open, close - open + 1, percent_encode_query(*id));
  } else if (id) {
    return std::nullopt;
  }

  const Json empty = Json::array();
  auto allowed_it = route.find("params");
  const Json& allowed = allowed_it != route.end() && allowed_it->is_array() ? *allowed_it : empty;
  std::vector<std::string> kept;
  for (const auto& [name, value] : params) {
    if (!string_in(allowed, name)) continue;
    if (value.size() >= 2 && value.starts_with("--")) continue;
    kept.push_back(name + "=" + percent_encode_query(value));
  }

  auto project = route.find("project");
  if (project != route.end() && *project == true) {
    bool has_root = false, all = false;
    for (const auto& [name, value] : params) {
      if (name == "project_root" && !value.empty()) has_root = true;
      if (name == "all" && value == "true") all = true;
    }
    if (!has_root && !(all && string_in(allowed, "all"))) return std::nullopt;
  }

  for (size_t i = 0; i < kept.size(); ++i) path += (i == 0 ? "?" : "&") + kept[i];
  return path;
}

std::optional<Json> find_get_route(std::string_view kind) {
  auto handle = connect_service(false);
  if (!handle) return std::nullopt;
  return find_route(handle->capabilities, kind, "GET");
}

std::optional<ServiceAnswer> parse_service_answer(uint16_t status, const std::string& body) {
  std::string text = process::utf8_lossy(body);
  auto doc = json::parse(text::trim(text));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto contract = doc->find("contract");
  if (contract == doc->end() || *contract != kLocalReadContract) return std::nullopt;
  return ServiceAnswer{std::move(text), status >= 200 && status <= 299};
}

std::string answer_excerpt(const std::string& body) {
  std::string text = process::utf8_lossy(body);
  // Words split at white space, joined with one blank.
  std::string joined;
  size_t i = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  while (i < text.size()) {
    size_t at = i;
    char32_t c = text::next_code_point(text, i);
    if (text::is_unicode_space(c)) flush();
    else word.append(text, at, i - at);
  }
  flush();
  size_t chars = 0, cut = 0;
  for (i = 0; i < joined.size();) {
    text::next_code_point(joined, i);
    if (++chars == 160) cut = i;
  }
  if (chars > 160) return joined.substr(0, cut) + "\u2026";
  return joined;
}

GetOutcome service_get_path(const std::string& socket, const std::string& request_path, const std::string& label,
                            std::chrono::nanoseconds read_limit) {
  const auto start = Clock::now();
  auto exchange = socket_http_request(socket, "GET", request_path, std::nullopt, read_limit);
  const std::string stats_label = "socket GET " + label;
  GetOutcome out;
  if (!exchange) {
    auto elapsed = Clock::now() - start;
    record_call_stats(stats_label, elapsed, false);
    forget_service_handle();
    if (exchange.error().text && elapsed >= read_limit) {
      out.kind = GetOutcome::Kind::TimedOut;
      out.limit = read_limit;
    } else {
      out.kind = GetOutcome::Kind::Failed;
      out.failure = exchange.error().text;
    }
    return out;
  }
  if (auto answer = parse_service_answer(exchange->status, exchange->body)) {
    out.kind = GetOutcome::Kind::Answered;
    out.answer = std::move(*answer);
    record_call_stats(stats_label, Clock::now() - start, out.answer.ok);
    return out;
  }
  out.kind = GetOutcome::Kind::Refused;
  out.status = exchange->status;
  out.excerpt = answer_excerpt(exchange->body);
  out.body = exchange->body;
  record_call_stats(stats_label, Clock::now() - start, false);
  return out;
}

GetOutcome service_get(std::string_view kind, const std::optional<std::string>& id, const Params& params,
                       std::chrono::nanoseconds read_limit) {
  auto handle = connect_service(false);
  if (!handle) return {};
  auto route = find_route(handle->capabilities, kind, "GET");
  if (!route) return {};
  auto path = route_path(*route, id, params);
  if (!path) return {};
  return service_get_path(handle->socket, *path, std::string(kind), read_limit);
}

std::optional<ServiceAnswer> service_get_kind_for_intel(std::string_view kind, const std::optional<std::string>& id,
                                                        const Params& params) {
  auto handle = service_capabilities();
  if (!handle) return std::nullopt;
  auto route = find_route(handle->capabilities, kind, "GET");
  if (!route) return std::nullopt;
  auto path = route_path(*route, id, params);
  if (!path) return std::nullopt;
  auto out = service_get_path(handle->socket, *path, std::string(kind), kPostReadLimit);
  if (out.kind != GetOutcome::Kind::Answered) return std::nullopt;
  return out.answer;
}

ServiceReply service_post_kind(std::string_view kind, const Json& body, const Headers& extra,
                               std::chrono::nanoseconds answer_limit, Unreachable unreachable) {
  auto handle = connect_service(true);
  if (!handle) return {};
  auto route = find_route(handle->capabilities, kind, "POST");
  if (!route) return {};
  std::string root;
  if (body.is_object())
    if (auto r = body.find("project_root"); r != body.end() && r->is_string()) root = r->get<std::string>();
  auto path = route_path(*route, std::nullopt, {{"project_root", root}});
  if (!path) return {};
  return send_post(handle->socket, *path, body, extra, "socket POST " + std::string(kind), answer_limit, unreachable);
}

ServiceReply service_post_kind_path(std::string_view kind, const std::string& path, const Json& body) {
  auto handle = connect_service(true);
  if (!handle) return {};
  if (!find_route_with_path(handle->capabilities, kind, path)) return {};
  return send_post(handle->socket, path, body, {}, "socket POST " + path);
}

ServiceReply service_post_kind_template(std::string_view kind, const std::string& path_template, const std::string& id,
                                        const Json& body) {
  auto handle = connect_service(true);
  if (!handle) return {};
  auto route = find_route_with_path(handle->capabilities, kind, path_template);
  if (!route) return {};
  auto path = route_path(*route, id, {});
  if (!path) return {};
  return send_post(handle->socket, *path, body, {}, "socket POST " + path_template);
}

SocketResult service_tool_call(const std::string& name, const Json& arguments,
                               const std::optional<std::string>& project_root, bool wait) {
  std::optional<std::string> socket;
  if (auto handle = connect_service(wait)) socket = handle->socket;
  else socket = cached_service_socket();
  if (!socket) return std::unexpected(SocketFailure{});
  Json body = Json::object();
  body["name"] = name;
  body["arguments"] = arguments;
  if (project_root) body["projectRoot"] = *project_root;
  const auto start = Clock::now();
  auto exchange = socket_http_request(*socket, "POST", "/v1/tools/call", json::dump(body), kToolCallLimit);
  record_call_stats("socket POST tool " + name, Clock::now() - start, exchange && exchange->status == 200);
  if (!exchange) forget_service_handle();
  return exchange;
}

ServiceRefusal service_refusal(const Json& answer, const std::string& default_message) {
  const Json empty = Json::object();
  const Json* err = &empty;
  if (answer.is_object())
    if (auto e = answer.find("error"); e != answer.end() && e->is_object()) err = &*e;
  auto get = [&](const char* key) -> const Json& {
    static const Json null_value;
    auto it = err->find(key);
    return it == err->end() ? null_value : *it;
  };
  auto text = [](const Json& v) { return v.get<std::string>(); };
  ServiceRefusal out;
  const Json& code = get("code");
  out.code = code.is_string() ? text(code) : "refused";
  const Json& message = get("message");
  out.error = message.is_string() ? text(message) : default_message;
  if (fits(get("field"), 64, false)) out.field = text(get("field"));
  if (code == "policy_denied") {
    ServicePolicy& policy = out.policy.emplace();
    for (auto [key, max, member] :
         {std::tuple{"cloud_code", 64, &ServicePolicy::cloud_code}, std::tuple{"member", 80, &ServicePolicy::member},
          std::tuple{"level", 16, &ServicePolicy::level}, std::tuple{"action", 64, &ServicePolicy::action}})
      if (fits(get(key), static_cast<size_t>(max), true)) policy.*member = text(get(key));
  }
  return out;
}

Json parse_service_error(const Json& answer, const std::string& default_message) {
  return write_record(service_refusal(answer, default_message));
}

bool capabilities_offer_chat_prepare(const Json& capabilities, int level) {
  auto routes = capabilities.find("routes");
  if (routes == capabilities.end() || !routes->is_array()) return false;
  for (const auto& r : *routes) {
    if (!route_matches(r, "chat.prepare", "POST")) continue;
    if (level < 2) return true;
    // A bus post needs an entry that names "bus"; another entry may.
    auto kinds = r.find("kinds");
    if (kinds != r.end() && string_in(*kinds, "bus")) return true;
  }
  return false;
}

bool offers_chat_prepare(int level) {
  auto handle = connect_service(false);
  return handle && capabilities_offer_chat_prepare(handle->capabilities, level);
}

}  // namespace ondrel

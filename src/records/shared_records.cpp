/*
 * Builds each record's JSON object key by key, with one shared helper for optional values and
 * nested objects for the four attach items.
 */
#include "records/shared_records.hpp"

namespace ondrel {

namespace {
// An absent value becomes null, so its key still appears in the object. Both branches are spelled
// as Json to give the conditional one type.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json RemoteLinkState::to_json() const {
  Json j = Json::object();
  j["up"] = up;
  j["reconnecting"] = reconnecting;
  j["error"] = or_null(error);
  j["since_ms"] = since_ms;
  j["rtt_ms"] = or_null(rtt_ms);
  j["home"] = or_null(home);
  return j;
}

Json AgentStartAnswer::to_json() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["agent_session_id"] = or_null(agent_session_id);
  return j;
}

Json AttachItem::to_json() const {
  Json j = Json::object();
  j["on"] = on;
  j["value"] = value;
  j["why"] = why;
  j["retry"] = retry;
  return j;
}

Json OndrelAttachAnswer::to_json() const {
  Json j = Json::object();
  j["agent"] = agent;
  // Already JSON, so it goes in as it stands, like `calls` below.
  j["mode"] = mode;
  j["mode_why"] = mode_why;
  j["session_id"] = session_id;
  j["mcp"] = mcp.to_json();
  j["hooks"] = hooks.to_json();
  j["governor"] = governor.to_json();
  j["proxy"] = proxy.to_json();
  j["calls"] = calls;
  j["drift"] = or_null(drift);
  return j;
}

}  // namespace ondrel

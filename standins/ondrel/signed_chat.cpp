// The daemon's signed message routes: "chat.prepare" builds the statement of
// a team message, a direct conversation or a bus post with its own writer
// (members sorted, compact) and hands out the bytes to sign; "chat.post" and
// "bus.post" take the frame back with its signature and log both, so a test
// can check the signature on its own. "cloud.status" answers this
// computer's instance id. Active only when the scenario holds
// "signed_chat":
//   instance_id    the id the cloud status gives (default a fixed UUID)
//   frame_instance the id the statement names (default: the same)
//   tamper         "reorder", "extra_member", "instance", "padding",
//                  "no_input", "deadline" or "body" (a changed message)
//   prepare_codes  error codes answered to the first preparations, in turn
//   key_id_expected, deadline
//   post_error     an "error" object answered to the posts
//   post_answer    the whole answer document of the posts
#include <optional>
#include <string>

#include "standin.hpp"

namespace standin_signed_chat {

using standin::Json;

const std::string kDomain = "ondrel.cloud.person_publish.v1\n";
const char kDefaultInstance[] = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a";

std::string b64url(const std::string& in, bool pad = false) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

Json contract(Json doc) {
  Json out{{"contract", "local-read/1"}};
  for (auto& [k, v] : doc.items()) out[k] = v;
  return out;
}

// The statement as this service understands the request; a plain
// nlohmann::json keeps its members sorted, so dump() is its canonical text.
nlohmann::json statement(const Json& req, const std::string& instance) {
  nlohmann::json s;
  std::string kind = req.value("kind", "");
  if (kind == "post") {
    s["t"] = "chat.message";
    s["channel_id"] = req.value("channel", Json());
    s["body"] = req.value("body", Json());
    for (const char* k : {"mentions", "parent_id", "orchestrator"})
      if (req.contains(k)) s[k] = req[k];
  } else if (kind == "dm") {
    s["t"] = "chat.dm";
    s["members"] = req.value("members", Json::array());
  } else {
    s["t"] = "place.publish";
    s["schema"] = "ondrel.cloud.bus/v2";
    s["sender"] = {{"kind", "person"}};
    Json to = req.value("to", Json());
    s["to"] = to.is_array() && to.size() == 1 ? to[0] : to;
    std::string category = req.value("category", "");
    s["type"] = category;
    s["body"] = nlohmann::json{{category == "question" ? "text" : "step", req.value("message", "")}};
    for (const char* k : {"thread_id", "reply_to"})
      if (req.contains(k)) s[k] = req[k];
  }
  s["client_msg_id"] = req.value("client_msg_id", Json());
  s["instance_id"] = instance;
  return s;
}

std::string statement_text(nlohmann::json s, const std::string& tamper, const Json& sc) {
  if (tamper == "extra_member") s["note"] = "added by the service";
  if (tamper == "body" && s.contains("body"))
    s["body"] = s["body"].is_string() ? Json("something else") : Json{{"step", "something else"}};
  if ((tamper == "deadline" || sc.contains("deadline")) && s["body"].is_object())
    s["body"]["deadline"] = sc.contains("deadline") ? sc["deadline"] : Json(1767225600);
  std::string text = s.dump();
  if (tamper == "reorder") {
    // The same members, "t" moved to the front.
    Json moved = Json::object();
    moved["t"] = s["t"];
    for (auto& [k, v] : s.items())
      if (k != "t") moved[k] = v;
    text = moved.dump();
  }
  return text;
}

std::optional<standin::RouteAnswer> signed_routes(const std::string& kind, const std::string&, const std::string&,
                                                  const Json& body, const Json& s) {
  auto it = s.find("signed_chat");
  if (it == s.end() || !it->is_object()) return std::nullopt;
  const Json& sc = *it;
  const std::string instance = sc.value("instance_id", kDefaultInstance);
  if (kind == "cloud.status")
    return standin::RouteAnswer{
        200, contract({{"kind", "cloud.status"}, {"connected", true}, {"instance", {{"id", instance}}}}).dump()};
  if (kind != "chat.prepare" && kind != "chat.post" && kind != "bus.post") return std::nullopt;

  Json st = standin::load_state();
  Json& signed_state = st["signed_chat"];
  if (!signed_state.is_object()) signed_state = Json::object();

  if (kind == "chat.prepare") {
    int round = signed_state.value("prepared", 0);
    signed_state["prepared"] = round + 1;
    standin::log_line({{"chat_prepare", body}});
    Json codes = sc.value("prepare_codes", Json::array());
    if (round < static_cast<int>(codes.size())) {
      standin::save_state(st);
      return standin::RouteAnswer{
          409,
          contract({{"kind", "error"}, {"error", {{"code", codes[round]}, {"message", "scripted refusal"}}}}).dump()};
    }
    const std::string tamper = sc.value("tamper", "");
    std::string frame_instance = sc.value("frame_instance", instance);
    if (tamper == "instance") frame_instance = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    std::string input = kDomain + statement_text(statement(body, frame_instance), tamper, sc);
    std::string frame = b64url("frame-" + std::to_string(round + 1));
    signed_state["frames"][frame] = {{"kind", body.value("kind", "")}, {"signing_input", b64url(input)}};
    standin::save_state(st);
    Json doc{{"kind", "chat.prepare"}, {"frame_b64", frame}, {"instance_id", frame_instance}};
    if (tamper != "no_input") doc["signing_input_b64"] = b64url(input, tamper == "padding");
    if (sc.contains("key_id_expected")) doc["key_id_expected"] = sc["key_id_expected"];
    return standin::RouteAnswer{200, contract(doc).dump()};
  }

  Json frames = signed_state.value("frames", Json::object());
  Json frame = body.value("frame_b64", Json());
  Json signing_input = frame.is_string() && frames.contains(frame.get<std::string>())
                           ? frames[frame.get<std::string>()]["signing_input"]
                           : Json();
  standin::log_line({{"signed_post",
                      {{"route", kind},
                       {"signing_input", signing_input},
                       {"frame_b64", body.value("frame_b64", Json())},
                       {"presence_signature", body.value("presence_signature", Json())},
                       {"key_id", body.value("key_id", Json())},
                       {"project_root", body.contains("project_root") ? body["project_root"] : Json("(absent)")}}}});
  standin::save_state(st);
  if (sc.contains("post_error"))
    return standin::RouteAnswer{409, contract({{"kind", "error"}, {"error", sc["post_error"]}}).dump()};
  if (sc.contains("post_answer")) return standin::RouteAnswer{200, contract(sc["post_answer"]).dump()};
  if (kind == "bus.post")
    return standin::RouteAnswer{200, contract({{"kind", "bus.post"},
                                               {"ids", Json::array({"msg_0123456789abcdef"})},
                                               {"cloud", {{"state", "queued"}}}})
                                         .dump()};
  return standin::RouteAnswer{200, contract({{"kind", "chat.post"}, {"ok", true}, {"id", "m-1"}}).dump()};
}

standin::StandinRoutes routes(&signed_routes);

}  // namespace standin_signed_chat

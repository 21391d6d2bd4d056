// Team chat through the stand-in daemon's announced routes: the offer, reads
// with only announced parameters, the read marker post, signed sends, and
// the one answer form every chat answer takes.
#include "features/team_chat/chat_routes.hpp"

#include <gtest/gtest.h>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/companion/client/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

using testing::call_command;

// Four oddities here carry the tests below: chat.channels is announced twice with different paths,
// chat.messages spells its method in lower case, chat.mentions is a read by name but announced as
// POST, and tasks.list is no chat route at all.
const Json kRoutes = Json::parse(R"([
  {"kind":"chat.channels","method":"GET","path":"/v1/local/chat/channels","params":["archived","cursor","limit"]},
  {"kind":"tasks.list","method":"GET","path":"/v1/local/tasks"},
  {"kind":"chat.messages","method":"get","path":"/v1/local/chat/channels/{id}/messages","params":["tail"]},
  {"kind":"chat.mentions","method":"POST","path":"/v1/local/chat/mentions","params":["unread"]},
  {"kind":"chat.read","method":"POST","path":"/v1/local/chat/read"},
  {"kind":"chat.prepare","method":"POST","path":"/v1/local/chat/prepare"},
  {"kind":"chat.channels","method":"GET","path":"/v1/local/chat/channels2"}
])");

struct ChatWorld : testing::StandinWorld {
  ChatWorld() {
    set_service_data_folder(app);
    play(Json::object());
  }
  // Each call hands over kRoutes again together with the answers keyed by route kind, then resets
  // the service state and names the data folder once more. A test can therefore change the
  // daemon's answers halfway through and still work against the same offer.
  void play(const Json& team_routes) {
    scenario({{"routes", kRoutes}, {"team_routes", team_routes}});
    reset_service_state_for_tests();
    set_service_data_folder(app);
  }
};

TEST(TeamChat, OfferedListsOnlyChatRoutesAsAnnounced) {
  ChatWorld w;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "team_chat"));
  Json offered = call_command(d, "team_chat_offered", Json::object()).value();
  // The offer keeps the announced order, the repeated chat.channels and the method's own spelling,
  // and leaves out paths and parameters.
  EXPECT_EQ(offered, Json::parse(R"({"ok":true,"routes":[
    {"kind":"chat.channels","method":"GET"},{"kind":"chat.messages","method":"get"},
    {"kind":"chat.mentions","method":"POST"},{"kind":"chat.read","method":"POST"},
    {"kind":"chat.prepare","method":"POST"},{"kind":"chat.channels","method":"GET"}]})"));
  // The reset comes after the daemon is stopped and the tool removed, so the next answer cannot
  // rest on routes learned by the first call. A missing service is still an answer with ok false
  // and an empty list, not a failed command.
  w.stop_daemon();
  w.uninstall();
  reset_service_state_for_tests();
  EXPECT_EQ(call_command(d, "team_chat_offered", Json::object()).value(), Json::parse(R"({"ok":false,"routes":[]})"));
}

TEST(TeamChat, ReadsSendOnlyAnnouncedParametersAndReadAnswersIntoOneForm) {
  ChatWorld w;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "team_chat"));
  auto get = [&](const std::string& kind, Json id, Json params) {
    return call_command(d, "team_chat_get", {{"kind", kind}, {"id", id}, {"params", params}}).value();
  };
  Json channels = get("chat.channels", nullptr,
                      {{"limit", 500}, {"archived", false}, {"cursor", nullptr}, {"x", {1}}, {"evil", "1&limit=9"}});
  ASSERT_EQ(channels["ok"], true) << channels.dump();
  EXPECT_EQ(channels["doc"]["path"], "/v1/local/chat/channels?limit=500&archived=false");
  // Parameters are an object or null; any other value is refused as an
  // argument, never read as a call without parameters.
  struct ParamsCase {
    Json params;
    const char* found;  // empty: answered
  };
  const ParamsCase params_cases[] = {
      {"limit=5", "string \"limit=5\""},
      {Json::array({1}), "sequence"},
      {5, "integer `5`"},
      {true, "boolean `true`"},
      {nullptr, ""},
      {Json::object(), ""},
  };
  for (const auto& c : params_cases) {
    auto r = call_command(d, "team_chat_get", {{"kind", "chat.channels"}, {"id", nullptr}, {"params", c.params}});
    // A params value of the wrong type fails the command itself, so the check is on r.ok and
    // r.text. The refusals further down are successful commands whose document says ok false.
    if (*c.found) {
      EXPECT_FALSE(r.ok) << c.params.dump();
      EXPECT_EQ(r.text, "invalid args `params` for command `team_chat_get`: invalid type: " + std::string(c.found) +
                            ", expected a map");
    } else {
      // Null and an empty object both give the bare path without a question mark. It is also the
      // path of the first chat.channels entry, not of the later channels2 one.
      EXPECT_EQ(r.value()["doc"]["path"], "/v1/local/chat/channels") << c.params.dump();
    }
  }
  // The id is percent-encoded as one path segment: the space becomes %20 and the slash %2F, so an
  // id cannot add a segment of its own. The lower-case "get" in the announcement counts as GET.
  Json messages = get("chat.messages", "a b/c", {{"tail", 100}});
  EXPECT_EQ(messages["doc"]["path"], "/v1/local/chat/channels/a%20b%2Fc/messages?tail=100") << messages.dump();
  // A placeholder without an id cannot be built.
  EXPECT_EQ(get("chat.messages", nullptr, nullptr),
            Json({{"ok", false}, {"code", "unknown"}, {"error", "Ondrel did not answer. Try again in a moment."}}));
  // Announced with another method: not offered for reading.
  EXPECT_EQ(get("chat.mentions", nullptr, Json::object()), Json({{"ok", false}, {"code", "not_offered"}}));
  // The kind is judged before the offer: chat.read, chat.prepare and tasks.list are announced and
  // still refused, with the same answer as the unannounced chat.post.
  for (const char* kind : {"chat.post", "chat.read", "chat.dm", "chat.prepare", "tasks.list"})
    EXPECT_EQ(get(kind, nullptr, nullptr),
              Json({{"ok", false}, {"code", "refused"}, {"error", "Not a team chat route."}}));

  w.play(Json::parse(R"({
    "chat.channels": {"status": 409, "body": {"kind": "error",
      "error": {"code": "policy_denied", "message": "No.", "field": "x", "member": "m"}}},
    "chat.messages": {"status": 200, "no_contract": true, "body": {"items": []}}})"));
  // Code, message and field move to the top level of the answer, while the remaining member goes
  // under policy.
  EXPECT_EQ(get("chat.channels", nullptr, nullptr),
            Json::parse(R"({"ok":false,"code":"policy_denied","error":"No.","field":"x","policy":{"member":"m"}})"));
  // Status 200 alone is not enough: an answer played with no_contract is read as unknown.
  EXPECT_EQ(get("chat.messages", "c", nullptr)["code"], "unknown");
  bool logged = false;
  // Log entries may lack headers or a path, hence the contains check and the default value. The
  // prefix also covers the messages below a channel.
  for (const auto& e : w.log())
    if (e.contains("headers") && e.value("path", "").starts_with("/v1/local/chat/channels")) logged = true;
  EXPECT_TRUE(logged);
}

TEST(TeamChat, PostTakesOnlyTheReadMarkerAndSaysWhenTheOutcomeIsUnknown) {
  ChatWorld w;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "team_chat"));
  auto post = [&](const std::string& kind) {
    return call_command(d, "team_chat_post", {{"kind", kind}, {"body", {{"channel", "c1"}, {"seq", 7}}}}).value();
  };
  Json read = post("chat.read");
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["doc"]["body"], Json({{"channel", "c1"}, {"seq", 7}}));
  // chat.channels is announced, but as a read, so posting to it is refused like the message kinds.
  for (const char* kind : {"chat.post", "chat.dm", "chat.channels"})
    EXPECT_EQ(post(kind), Json({{"ok", false}, {"code", "refused"}, {"error", "Not a team chat route."}}));
  w.play({{"chat.read", {{"status", 404}, {"raw", "no such thing"}}}});
  // A 404 without a readable document means the route is not there, so the answer is not_offered
  // and carries no error text.
  EXPECT_EQ(post("chat.read"), Json({{"ok", false}, {"code", "not_offered"}}));
  w.play({{"chat.read", {{"status", 502}, {"raw", "bad gateway"}}}});
  // After a 502 the post may or may not have taken effect, so the text warns against simply
  // sending again. The failed read above says to try again instead.
  EXPECT_EQ(post("chat.read"),
            Json({{"ok", false},
                  {"code", "unknown"},
                  {"error",
                   "Ondrel did not answer (the Ondrel service answered 502). It may have been posted; look "
                   "before you send it again."}}));

  // Without a signer (another test may have registered the device keys).
  set_chat_signer({});
  // Signed sends use the short kinds post and dm, not the route names.
  for (const char* kind : {"post", "dm"})
    EXPECT_EQ(
        call_command(d, "team_chat_send_signed", {{"kind", kind}, {"body", {{"channel", "c"}}}}).value(),
        Json({{"ok", false}, {"code", "signature_required"}, {"error", "This build cannot sign team messages yet."}}));
  // The kind is checked first and by exact spelling: "DM" is refused, and neither the null body
  // nor the missing signer changes the answer.
  for (const char* kind : {"chat.post", "chat.dm", "DM"})
    EXPECT_EQ(call_command(d, "team_chat_send_signed", {{"kind", kind}, {"body", nullptr}}).value(),
              Json({{"ok", false}, {"code", "refused"}, {"error", "Not a team message."}}))
        << kind;
}

TEST(TeamChat, GatewayAnswerForms) {
  struct Case {
    const char* body;
    bool success;
    const char* expected;
  };
  // The outer ok comes from how the answer is read, not from the body's own ok, which stays inside
  // doc. A body of kind error is a failure even when success is true, and an error that is plain
  // text gives refused with an empty message.
  const Case cases[] = {
      {"  {}  ", true, R"({"ok":true,"doc":{}})"},
      {R"({"ok":false,"items":[]})", true, R"({"ok":true,"doc":{"ok":false,"items":[]}})"},
      {"", true, R"({"ok":false,"code":"unknown","error":"Ondrel answered without a document."})"},
      {"<html>", false, R"({"ok":false,"code":"unknown","error":"Ondrel answered without a document."})"},
      {R"({"kind":"error","error":{"code":"not_found","message":"Gone."}})", true,
       R"({"ok":false,"code":"not_found","error":"Gone."})"},
      {R"({"error":"plain text"})", false, R"({"ok":false,"code":"refused","error":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_gateway_answer(c.body, c.success), Json::parse(c.expected)) << c.body;
}

}  // namespace
}  // namespace ondrel

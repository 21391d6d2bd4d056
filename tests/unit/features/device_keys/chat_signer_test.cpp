// Signed message sending: a scripted message service that builds statements
// with its own writer (nlohmann's sorted objects), a chat key port over one
// fixed key, the retries and every refusal's code and sentence; then the
// whole road through the companion stand-in's daemon, with the signatures
// checked by Python's cryptography package.
#include "features/device_keys/chat_signer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/bus/posts.hpp"
#include "features/companion/client/service.hpp"
#include "features/team_chat/chat_routes.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/keyring_bus.hpp"

namespace ondrel::device_keys {
namespace {

// Already in the normal form, so tests that want another spelling write it out themselves.
const std::string kInstance = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a";
const std::string kChannel = "5d1c0a2b-3e4f-4a5b-9c6d-7e8f9a0b1c2d";

// The same bytes on each call, so the port that signs and the checks that verify agree on the key
// without sharing an object.
DeviceKey test_key(uint8_t fill = 3) {
  return *parse_stored_key(b64url_encode(std::string(32, static_cast<char>(fill))));
}

// Builds the statement the client should expect from the same request. nlohmann::json sorts the
// members and dumps them without spaces, and the client has to arrive at exactly these bytes by
// its own code.
std::string service_statement(const Json& request, const std::string& instance) {
  nlohmann::json s;  // sorted members
  std::string kind = request["kind"];
  if (kind == "post") {
    s = {{"t", "chat.message"}, {"channel_id", request["channel"]}, {"body", request["body"]}};
    // Copied only when the request has them, because an absent member and a null one give
    // different bytes.
    for (const char* k : {"mentions", "parent_id", "orchestrator"})
      if (request.contains(k)) s[k] = request[k];
  } else if (kind == "dm") {
    s = {{"t", "chat.dm"}, {"members", request["members"]}};
  } else {
    // A list of receivers is reduced to its first entry. The project root is not carried over, so
    // a bus statement that names it is a tampered one.
    Json to = request["to"];
    s = {{"t", "place.publish"},
         {"schema", "ondrel.cloud.bus/v2"},
         {"sender", {{"kind", "person"}}},
         {"to", to.is_array() ? to[0] : to},
         {"type", request["category"]},
         {"body", {{request["category"] == "question" ? "text" : "step", request["message"]}}}};
    if (request.contains("thread_id")) s["thread_id"] = request["thread_id"];
  }
  // These two are common to all kinds. They tie the signature to one message and one connected
  // computer.
  s["client_msg_id"] = request["client_msg_id"];
  s["instance_id"] = instance;
  return s.dump();
}

// The flag is the answer's success as the transport reports it, apart from the document, so a test
// can give a refusal any shape of body.
ServiceReply answer(const Json& doc, bool ok = true) {
  Json d = doc;
  d["contract"] = "local-read/1";
  return ServiceReply::answered({d.dump(), ok});
}
ServiceReply refusal_answer(const std::string& code) {
  return answer({{"kind", "error"}, {"error", {{"code", code}, {"message", "scripted"}}}}, false);
}

struct FakeService : MessageService {
  bool offered = true;
  // What the client believes its instance to be. No value means the computer is not connected.
  std::optional<std::string> instance = kInstance;
  // Answers to the preparations in turn; when they run out, a good frame.
  std::deque<ServiceReply> prepare_script;
  std::function<std::string(const std::string& statement)> tamper;  // of the statement text
  // Merged over the finished frame, so it can add a member, replace one or set one to null.
  Json frame_extra = Json::object();
  std::deque<ServiceReply> post_script;
  std::vector<Json> prepares, posts;
  std::vector<std::string> routes, inputs;
  std::string offered_kind;

  bool offers_signed_messages(std::string_view kind) override {
    // Kept so that a test can see which kind the offer was asked for.
    offered_kind = kind;
    return offered;
  }
  ServiceReply post_route(std::string_view route, const Json& body) override {
    // Recorded before any script is looked at, so refused calls are listed too.
    routes.emplace_back(route);
    if (route == "chat.prepare") {
      prepares.push_back(body);
      // The script is used up first. A script of one refusal therefore means one failed
      // preparation and then a good one, which is how the retries are driven.
      if (!prepare_script.empty()) {
        auto r = prepare_script.front();
        prepare_script.pop_front();
        return r;
      }
      // Uses the fixed instance and not the member above, so a test can change what the client
      // believes without changing the statement.
      std::string statement = service_statement(body, kInstance);
      if (tamper) statement = tamper(statement);
      // The signature covers the domain and the statement together, so both must be kept for
      // checking it later.
      std::string input = std::string(kPersonDomain) + statement;
      // Scripted answers add nothing here, so after a refusal the positions no longer match those
      // in prepares.
      inputs.push_back(input);
      Json doc{{"kind", "chat.prepare"}, {"frame_b64", "ZnJhbWU"}, {"signing_input_b64", b64url_encode(input)}};
      doc.update(frame_extra);
      return answer(doc);
    }
    // Whatever is not a preparation counts as a post, so an empty list proves that no message left
    // through either route.
    posts.push_back(body);
    if (!post_script.empty()) {
      auto r = post_script.front();
      post_script.pop_front();
      return r;
    }
    if (route == "bus.post")
      return answer(
          {{"kind", "bus.post"}, {"ids", Json::array({"msg_0123456789abcdef"})}, {"cloud", {{"state", "queued"}}}});
    return answer({{"kind", "chat.post"}, {"id", "m-1"}});
  }
  std::optional<std::string> current_instance_id() override { return instance; }
};

struct FakePort : ChatKeyPort {
  int loads = 0, clears = 0;
  std::vector<std::string> notes;
  std::optional<std::string> load_failure, clear_failure;
  std::expected<DeviceKey, std::string> load_chat_key() override {
    // Counted before the failure is looked at, so the number is of attempts.
    ++loads;
    if (load_failure) return std::unexpected(*load_failure);
    return test_key();
  }
  void note_signed(std::string_view key_id, std::string_view kind, std::string_view id) override {
    notes.push_back(std::string(key_id) + " " + std::string(kind) + " " + std::string(id));
  }
  std::expected<void, std::string> clear_chat_key() override {
    // Also counts attempts, including one that fails.
    ++clears;
    if (clear_failure) return std::unexpected(*clear_failure);
    return {};
  }
};

// The two leading spaces are deliberate: the signed text must keep them.
Json post_fields() { return Json{{"channel", kChannel}, {"body", "  hello team"}}; }
Json bus_fields(const std::string& category = "question", const std::string& message = "Which port?") {
  return Json{
      {"to", Json::array({"team/vault"})}, {"message", message}, {"category", category}, {"project_root", "/work/p"}};
}

// The length is checked first because libsodium reads 64 bytes of signature whatever the string's
// size. A result of 0 means the signature fits the input.
bool verifies(const std::string& input, const Json& post) {
  auto sig = b64url_decode(post["presence_signature"].get<std::string>());
  auto key = test_key();
  return sig && sig->size() == 64 &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                     key.public_key().data()) == 0;
}

TEST(ChatSigner, SignsExactlyThePersonsMessageForEachKind) {
  struct Case {
    std::string kind;
    Json fields;
    std::string route;
  };
  const Case cases[] = {
      {"post", post_fields(), "chat.post"},
      {"dm", Json{{"members", Json::array({kChannel})}}, "chat.post"},
      {"bus", bus_fields(), "bus.post"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    FakePort port;
    Json r = send_message_signed(svc, port, c.kind, c.fields);
    ASSERT_EQ(r["ok"], true) << c.kind << " " << r.dump();
    ASSERT_EQ(svc.posts.size(), 1u);
    // A direct message goes out by the same route as a channel post; only the bus has its own.
    EXPECT_EQ(svc.routes.back(), c.route);
    // Checked against the bytes the service handed out, so a signature over a rebuilt or
    // reformatted copy would fail.
    EXPECT_TRUE(verifies(svc.inputs[0], svc.posts[0])) << c.kind;
    EXPECT_EQ(svc.posts[0]["key_id"], test_key().key_id());
    EXPECT_EQ(svc.posts[0]["frame_b64"], "ZnJhbWU");
    // The project root travels beside the signed frame, and only for the bus.
    EXPECT_EQ(svc.posts[0].contains("project_root"), c.kind == "bus");
    std::string id = svc.prepares[0]["client_msg_id"];
    // The client made these ids itself, since the fields had none. The bus has its own form, and
    // the other kinds use a version 4 UUID.
    EXPECT_TRUE(c.kind == "bus" ? is_bus_message_id(id) : is_uuid_v4_text(id)) << id;
    // Exactly one note for each message, under the id that was prepared.
    EXPECT_EQ(port.notes, std::vector<std::string>{test_key().key_id() + " " + c.kind + " " + id});
  }
  // The leading spaces of a post are signed as they are.
  FakeService svc;
  FakePort port;
  send_message_signed(svc, port, "post", post_fields());
  EXPECT_NE(svc.inputs[0].find(R"("body":"  hello team")"), std::string::npos);
}

TEST(ChatSigner, TamperedStatementsAreRefusedAndNothingIsPosted) {
  // Changes the first match only. A text that is not found makes std::string throw, so a case
  // whose pattern no longer fits fails loudly instead of passing untampered. With "{" the match is
  // the outer brace: {"a":1, goes in front and the members are still sorted, so the refusal is for
  // the extra member and not for the order.
  auto replace = [](std::string from, std::string to) {
    return [=](const std::string& s) {
      std::string out = s;
      out.replace(out.find(from), from.size(), to);
      return out;
    };
  };
  struct Case {
    const char* name;
    std::string kind;
    Json fields;
    std::function<std::string(const std::string&)> tamper;
    Json frame_extra;
    std::string code;
  };
  const std::string other = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const Case cases[] = {
      {"members reordered",
       "post",
       post_fields(),
       [](const std::string& s) {
         // An ordered object keeps the order of insertion, so putting "t" first gives the same
         // members and values in another order. Only the order can be the reason for the refusal.
         nlohmann::ordered_json o{{"t", "chat.message"}};
         const auto sorted = nlohmann::json::parse(s);
         for (auto it = sorted.begin(); it != sorted.end(); ++it)
           if (it.key() != "t") o[it.key()] = *it;
         return o.dump();
       },
       {},
       "signing_refused"},
      {"an extra member", "post", post_fields(), replace("{", R"({"a":1,)"), {}, "signing_refused"},
      {"another instance in the statement", "post", post_fields(), replace(kInstance, other), {}, "signing_refused"},
      {"another instance in the frame", "post", post_fields(), nullptr, {{"instance_id", other}}, "signing_refused"},
      {"another body", "post", post_fields(), replace("hello", "hullo"), {}, "signing_refused"},
      {"a project root in a bus statement",
       "bus",
       bus_fields(),
       replace("{", R"({"project_root":"/work/p",)"),
       {},
       "signing_refused"},
      {"a deadline on a progress note",
       "bus",
       bus_fields("progress", "halfway"),
       replace(R"("step":"halfway")", R"("deadline":5,"step":"halfway")"),
       {},
       "signing_refused"},
      {"a negative deadline",
       "bus",
       bus_fields(),
       replace(R"({"text")", R"({"deadline":-5,"text")"),
       {},
       "signing_refused"},
      {"a deadline as text",
       "bus",
       bus_fields(),
       replace(R"({"text")", R"({"deadline":"5","text")"),
       {},
       "signing_refused"},
      {"a text after the statement",
       "post",
       post_fields(),
       [](const std::string& s) { return s + " "; },
       {},
       "signing_refused"},
      {"padded signing input", "post", post_fields(), nullptr, {{"signing_input_b64", "AAAA="}}, "signing_refused"},
      {"a key id the team expects otherwise",
       "post",
       post_fields(),
       nullptr,
       {{"key_id_expected", "0011223344556677"}},
       "signature_invalid"},
      {"no frame", "post", post_fields(), nullptr, {{"frame_b64", nullptr}}, "unknown"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    FakePort port;
    svc.tamper = c.tamper;
    // Cases written with {} hold a null and not an object. Copying that would lose the empty
    // object the fake service starts with.
    if (c.frame_extra.is_object()) svc.frame_extra = c.frame_extra;
    Json r = send_message_signed(svc, port, c.kind, c.fields);
    EXPECT_EQ(r["ok"], false) << c.name;
    EXPECT_EQ(r["code"], c.code) << c.name << " " << r.dump();
    EXPECT_TRUE(svc.posts.empty()) << c.name;
    // A note stands for a signature, so an empty list shows that the statement was refused before
    // signing and not just before posting.
    EXPECT_TRUE(port.notes.empty()) << c.name;
  }
  FakeService svc;
  FakePort port;
  svc.tamper = replace("{", R"({"a":1,)");
  EXPECT_EQ(send_message_signed(svc, port, "post", post_fields())["error"], kSigningRefused);
  // The tampering is still set, but this replaces the whole signing input. The code stays the same
  // while the sentence changes, because the input can no longer be read at all.
  svc.frame_extra = {{"signing_input_b64", "AAAA="}};
  EXPECT_EQ(send_message_signed(svc, port, "post", post_fields())["error"], kUnreadableSigningInput);
}

TEST(ChatSigner, APreparedAnswerThatIsNoObjectGivesNothingToSign) {
  // Each is valid JSON and is marked as a success, so only the shape is wrong. Looking up a member
  // without checking for an object first would throw here.
  for (const char* body : {"[]", "null", "\"frame\"", "5"}) {
    FakeService svc;
    FakePort port;
    svc.prepare_script.push_back(ServiceReply::answered({body, true}));
    Json r = send_message_signed(svc, port, "bus", bus_fields());
    EXPECT_EQ(r["code"], "unknown") << body << " " << r.dump();
    EXPECT_EQ(r["error"], "Ondrel gave nothing to sign. Nothing was sent; send it again.") << body;
    EXPECT_TRUE(svc.posts.empty()) << body;
  }
}

TEST(ChatSigner, AQuestionsWholeNumberDeadlineIsSignedAndUpperCaseInstanceIdsCompareEqual) {
  FakeService svc;
  FakePort port;
  svc.tamper = [](const std::string& s) {
    std::string out = s;
    // The 7 is the length of {"text" with its brace and quotes. The number is the largest unsigned
    // 64-bit value; read as a signed number or a double it would not come back with the same
    // digits, and the statement would not match.
    out.replace(out.find(R"({"text")"), 7, R"({"deadline":18446744073709551615,"text")");
    return out;
  };
  svc.frame_extra = {{"instance_id", "0B7E3C1A-9D2F-4E5A-8C6B-1F2E3D4C5B6A"}};
  // The statement, the frame and the client now spell one instance in three ways, so comparing
  // them as plain text would refuse the message.
  svc.instance = "0b7e3c1a9d2f4e5a8c6b1f2e3d4c5b6a";
  Json r = send_message_signed(svc, port, "bus", bus_fields());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(verifies(svc.inputs[0], svc.posts[0]));
}

// An older or plainer frame may leave these members empty or null. That counts as no claim to
// check, while a value that differs is refused in the tampering cases.
TEST(ChatSigner, EmptyOrAbsentFrameIdentitiesSkipTheirChecks) {
  const Json frames[] = {
      {{"instance_id", ""}},
      {{"instance_id", nullptr}},
      {{"key_id_expected", ""}},
      {{"instance_id", ""}, {"key_id_expected", ""}},
  };
  for (const auto& extra : frames) {
    FakeService svc;
    FakePort port;
    svc.frame_extra = extra;
    Json r = send_message_signed(svc, port, "post", post_fields());
    ASSERT_EQ(r["ok"], true) << extra.dump() << " " << r.dump();
    ASSERT_EQ(svc.posts.size(), 1u) << extra.dump();
    EXPECT_TRUE(verifies(svc.inputs[0], svc.posts[0])) << extra.dump();
  }
}

TEST(ChatSigner, RefusalsBeforePreparingAndWithoutAConnection) {
  struct Case {
    const char* name;
    std::string kind;
    Json fields;
    // May be empty, as in the two length cases, where the fields alone cause the refusal.
    std::function<void(FakeService&, FakePort&)> arrange;
    std::string code, error;
  };
  const Case cases[] = {
      {"not offered", "post", post_fields(), [](FakeService& s, FakePort&) { s.offered = false; }, "signature_required",
       "Update Ondrel on this computer to send team messages."},
      {"progress of 301", "bus", bus_fields("progress", std::string(301, 'x')), nullptr, "invalid_field",
       "Progress notes can be up to 300 characters. Use a team channel for longer notes."},
      {"question of 4001", "bus", bus_fields("question", std::string(4001, 'x')), nullptr, "invalid_field",
       "Questions can be up to 4000 characters. Shorten it or use a team channel."},
      {"no chat key", "post", post_fields(), [](FakeService&, FakePort& p) { p.load_failure = "no keyring sentence"; },
       "chat_key_unavailable", "no keyring sentence"},
      {"not connected", "post", post_fields(), [](FakeService& s, FakePort&) { s.instance = std::nullopt; },
       "not_connected",
       "This computer isn't connected to your team, so the message wasn't sent. Connect it and send it again."},
      {"app not recognised", "post", post_fields(),
       [](FakeService& s, FakePort&) { s.prepare_script.push_back(refusal_answer("app_only")); }, "app_only",
       "Ondrel did not recognise this app, so nothing was sent. Quit and reopen Ondrel Code, then send it again."},
      {"no answer", "post", post_fields(),
       [](FakeService& s, FakePort&) { s.prepare_script.push_back(ServiceReply::failed("socket closed")); }, "unknown",
       "Ondrel did not answer. Nothing was sent; send it again."},
  };
  for (const auto& c : cases) {
    FakeService svc;
    FakePort port;
    if (c.arrange) c.arrange(svc, port);
    Json r = send_message_signed(svc, port, c.kind, c.fields);
    // The whole object is compared, so a further member in the refusal would fail too.
    EXPECT_EQ(r, Json({{"ok", false}, {"code", c.code}, {"error", c.error}})) << c.name;
    EXPECT_TRUE(svc.posts.empty()) << c.name;
  }
  // 300 characters (multi-byte ones count once) are prepared; the bus asks for its own offer.
  FakeService svc;
  FakePort port;
  std::string note;
  // Each "é" is two bytes in UTF-8, so the note is 600 bytes long. A limit counted in bytes would
  // refuse it.
  for (int i = 0; i < 300; ++i) note += "é";
  EXPECT_EQ(send_message_signed(svc, port, "bus", bus_fields("progress", note))["ok"], true);
  EXPECT_EQ(svc.offered_kind, "bus");
}

TEST(ChatSigner, ClientMessageIdsAreKeptAcrossRetriesAndOnlyTextOnesAreKept) {
  FakeService svc;
  FakePort port;
  Json fields = post_fields();
  fields["client_msg_id"] = "4a1b2c3d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
  // One refusal, after which the service gives a good frame, so the send needs two preparations.
  svc.prepare_script = {refusal_answer("frame_expired")};
  ASSERT_EQ(send_message_signed(svc, port, "post", fields)["ok"], true);
  ASSERT_EQ(svc.prepares.size(), 2u);
  // A retry must stay the same message. With a new id the team could not tell a repeat from a
  // second message.
  for (const auto& p : svc.prepares) EXPECT_EQ(p["client_msg_id"], fields["client_msg_id"]);

  // A new service, because the first one already holds two preparations and the check below looks
  // at position 0.
  FakeService numeric;
  // An id that is not text is replaced by a fresh UUID and does not cause a refusal.
  fields["client_msg_id"] = 12;
  ASSERT_EQ(send_message_signed(numeric, port, "post", fields)["ok"], true);
  EXPECT_TRUE(is_uuid_v4_text(numeric.prepares[0]["client_msg_id"].get<std::string>()));
}

TEST(ChatSigner, RetriesAndTheTeamsVerdicts) {
  struct Case {
    const char* name;
    std::vector<std::string> prepare_codes;
    // The refusals in the cases carry their code in different members of the error: code, reason,
    // state or message. In the cleared case the code says "forbidden" and the reason decides.
    std::optional<ServiceReply> post;
    std::string code, error;
    // An expired or unknown frame costs a second preparation with the key already loaded (2 and
    // 1), while a missing key also costs a second load (2 and 2). Clears stays 0 except when the
    // team has removed the key.
    size_t prepares, loads, clears;
  };
  const Case cases[] = {
      {"expired twice",
       {"frame_expired", "frame_expired"},
       {},
       "frame_expired",
       "Ondrel could not confirm the message in time. Nothing was sent; send it again.",
       2,
       1,
       0},
      {"unknown frame twice",
       {"frame_unknown", "frame_unknown"},
       {},
       "frame_unknown",
       "Ondrel could not confirm the message in time. Nothing was sent; send it again.",
       2,
       1,
       0},
      {"expired then signature required",
       {"frame_expired", "signature_required"},
       {},
       "signature_required",
       "Update Ondrel on this computer to send team messages.",
       2,
       1,
       0},
      {"key missing twice",
       {"chat_key_missing", "chat_key_missing"},
       {},
       "chat_key_missing",
       "Your team does not know this computer's chat key yet. Connect this computer again.",
       2,
       2,
       0},
      {"cleared deep in the post answer",
       {},
       answer({{"kind", "error"}, {"error", {{"code", "forbidden"}, {"reason", "chat_key_cleared"}}}}, false),
       "chat_key_cleared",
       "Your team removed this computer's chat key, so nothing was sent. This computer makes a new one; connect this "
       "computer again, then send the message again.",
       1,
       1,
       1},
      {"bound elsewhere",
       {},
       answer({{"error", {{"state", "chat_key_bound"}}}}, false),
       "chat_key_bound",
       "Your team already knows another chat key for this computer. Remove that chat key on the web first, then "
       "connect this computer again.",
       1,
       1,
       0},
      {"id reused",
       {},
       answer({{"error", {{"message", "client_msg_id_reused"}}}}, false),
       "client_msg_id_reused",
       "Your team already has a different message under this message's id, so nothing was sent. Send it as a new "
       "message.",
       1,
       1,
       0},
      {"transport failure",
       {},
       ServiceReply::failed("connection reset"),
       "unknown",
       "Ondrel did not confirm the message (connection reset). It may have been sent; look before you send it again.",
       1,
       1,
       0},
  };
  for (const auto& c : cases) {
    FakeService svc;
    FakePort port;
    // Two scripted refusals use up the one retry. If the client tried a third time it would get a
    // good frame, and the case would fail with a success.
    for (const auto& code : c.prepare_codes) svc.prepare_script.push_back(refusal_answer(code));
    // A failure at this point comes after the message was handed over, so the sentence must say
    // that it may have been sent. A failed preparation can promise that nothing was.
    if (c.post) svc.post_script.push_back(*c.post);
    Json r = send_message_signed(svc, port, "post", post_fields());
    EXPECT_EQ(r, Json({{"ok", false}, {"code", c.code}, {"error", c.error}})) << c.name;
    EXPECT_EQ(svc.prepares.size(), c.prepares) << c.name;
    EXPECT_EQ(port.loads, static_cast<int>(c.loads)) << c.name;
    EXPECT_EQ(port.clears, static_cast<int>(c.clears)) << c.name;
  }
  // One missing key: one reload and a new preparation with the same id.
  FakeService svc;
  FakePort port;
  svc.prepare_script = {refusal_answer("chat_key_missing")};
  EXPECT_EQ(send_message_signed(svc, port, "post", post_fields())["ok"], true);
  // The first load and one reload. The team may have learned of another key in between, so the old
  // copy is not used again.
  EXPECT_EQ(port.loads, 2);
  EXPECT_EQ(svc.prepares[0]["client_msg_id"], svc.prepares[1]["client_msg_id"]);
  // A failed clearing gives its own sentence.
  FakeService cleared;
  // The port is used again from above, since only the clearing matters here.
  port.clear_failure = "could not forget";
  cleared.post_script = {answer({{"error", {{"code", "chat_key_cleared"}}}}, false)};
  // The promise of a new key would be wrong when the old one could not be cleared, so the port's
  // own sentence takes the place of the team's.
  EXPECT_EQ(send_message_signed(cleared, port, "post", post_fields()),
            Json({{"ok", false}, {"code", "chat_key_unavailable"}, {"error", "could not forget"}}));
}

TEST(ChatSigner, BusAnswersWithoutACloudStateCarryANote) {
  FakeService svc;
  FakePort port;
  // The scripted answer leaves out the "cloud" member, which the fake service's usual bus answer
  // has.
  svc.post_script = {answer({{"kind", "bus.post"}, {"ids", Json::array({"msg_1"})}})};
  Json r = send_message_signed(svc, port, "bus", bus_fields());
  EXPECT_EQ(r["note"], "This Ondrel does not say whether the message leaves the machine.");
  FakeService with_cloud;
  r = send_message_signed(with_cloud, port, "bus", bus_fields());
  EXPECT_EQ(r["ok"], true);
  // The note appears only when the state is missing; a known state such as "queued" is left to
  // speak for itself.
  EXPECT_FALSE(r.contains("note")) << r.dump();
}

// ---- through the companion stand-in

const Json kRoutes = Json::parse(R"([
  {"kind":"chat.prepare","method":"POST","path":"/v1/local/chat/prepare","kinds":["bus"]},
  {"kind":"chat.post","method":"POST","path":"/v1/local/chat/post"},
  {"kind":"bus.post","method":"POST","path":"/v1/local/bus/post"},
  {"kind":"cloud.status","method":"GET","path":"/v1/local/cloud/status"}
])");

struct SignedWorld : testing::StandinWorld {
  // Starts a scenario from nothing, so it can be called several times within one test.
  void play(const Json& signed_chat) {
    // The cloud status read from the command line names the same instance
    // as the stand-in's own route.
    Json account = {{"available", true},
                    {"connected", true},
                    {"instance", {{"id", signed_chat.value("instance_id", "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a")}}}};
    scenario({{"routes", kRoutes}, {"signed_chat", signed_chat}, {"cloud_account", account}});
    // The saved state and the log are deleted so that entries() counts only what happens in this
    // scenario.
    std::filesystem::remove(data / "standin-state.json");
    std::filesystem::remove(data / "standin.log");
    // Drops what the client remembers of the previous daemon before it is pointed at the data
    // folder again. Otherwise the next call could go to the earlier scenario.
    reset_service_state_for_tests();
    set_service_data_folder(app);
  }
  // Picks the log lines that have the named member and returns that member's value, in the order
  // of the log.
  std::vector<Json> entries(const char* name) {
    std::vector<Json> out;
    for (const auto& e : log())
      if (e.contains(name)) out.push_back(e[name]);
    return out;
  }
};

// Checks every logged signature with Python's cryptography package.
bool python_verifies(const std::vector<Json>& posts, const DeviceKey& key) {
  // An empty list would pass, because the script would have nothing to check. Callers must first
  // make sure that there are posts.
  Json items = Json::array();
  for (const auto& p : posts) items.push_back({p["signing_input"], p["presence_signature"]});
  // The script puts back the padding that base64url text leaves out: 43 characters get one "=",
  // and 86 get two. A signature that does not fit raises an exception, which ends Python with a
  // status other than 0.
  std::string script =
      "import base64, json, sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "d = lambda t: base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))\n"
      "k = Ed25519PublicKey.from_public_bytes(d(sys.argv[1]))\n"
      "for i, s in json.loads(sys.argv[2]): k.verify(d(s), d(i))\n";
  pid_t pid = ::fork();
  // The script and its data are passed as separate arguments without a shell, so no quoting is
  // needed. If python3 cannot be started the child leaves with 127, and _exit keeps it from
  // running the test program's own cleanup.
  if (pid == 0) {
    ::execlp("python3", "python3", "-c", script.c_str(), key.public_key_text().c_str(), items.dump().c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure too, not just one with a bad status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ChatSigner, TheCompanionStandInsRoutesTakeSignedPostsAndRefuseTamperedOnes) {
  SignedWorld w;
  // The client side is the one the app uses, over a socket to the daemon. Only the key comes from
  // a fake port, so the keyring plays no part.
  CompanionMessageService svc;
  FakePort port;
  w.play(Json::object());
  Json r = send_message_signed(svc, port, "post", post_fields());
  ASSERT_EQ(r["ok"], true) << r.dump();
  r = send_message_signed(svc, port, "bus", bus_fields());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["ids"], Json::array({"msg_0123456789abcdef"}));
  auto posts = w.entries("signed_post");
  // Must come before the Python check, which has nothing to object to in an empty list.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["route"], "bus.post");
  EXPECT_EQ(posts[1]["project_root"], "/work/p");
  EXPECT_TRUE(python_verifies(posts, test_key()));

  for (const char* tamper : {"reorder", "extra_member", "instance", "body", "padding"}) {
    // Each round clears the log, so a post found below could only come from this kind of
    // tampering.
    w.play({{"tamper", tamper}});
    r = send_message_signed(svc, port, "post", post_fields());
    EXPECT_EQ(r["code"], "signing_refused") << tamper << r.dump();
    EXPECT_TRUE(w.entries("signed_post").empty()) << tamper;
  }
  // One expired frame: exactly one new preparation.
  w.play({{"prepare_codes", Json::array({"frame_expired"})}});
  EXPECT_EQ(send_message_signed(svc, port, "dm", Json{{"members", Json::array({kChannel})}})["ok"], true);
  // The refused preparation and the repeated one, followed by a single post.
  EXPECT_EQ(w.entries("chat_prepare").size(), 2u);
  EXPECT_EQ(w.entries("signed_post").size(), 1u);
}

// The daemon goes away while its handle is cached, before the named route.
struct DaemonGoesAway : MessageService {
  // Holds a reference, so the world must outlive this service.
  SignedWorld& world;
  std::string before;
  CompanionMessageService real;
  DaemonGoesAway(SignedWorld& w, std::string route) : world(w), before(std::move(route)) {}
  bool offers_signed_messages(std::string_view kind) override { return real.offers_signed_messages(kind); }
  ServiceReply post_route(std::string_view route, const Json& body) override {
    // Stops the daemon just before the request goes out. The client still has its handle from an
    // earlier call, so it meets a dead socket in the middle of a send and not at the start.
    if (route == before) world.stop_daemon();
    return real.post_route(route, body);
  }
  std::optional<std::string> current_instance_id() override { return real.current_instance_id(); }
};

TEST(ChatSigner, ASocketThatNoLongerConnectsIsAFailedExchangeNotAnOlderOndrel) {
  SignedWorld w;
  struct Case {
    const char* route;
    std::string error;
    // With the daemon gone before the preparation this is 0. Gone before the post, it is 1: the
    // frame was prepared and signed.
    size_t prepared;  // and so signed
  };
  for (const Case& c : {
           Case{"chat.prepare", "Ondrel did not answer. Nothing was sent; send it again.", 0},
           Case{"chat.post",
                "Ondrel did not confirm the message (the Ondrel service could not be reached). It may have been sent; "
                "look before you send it again.",
                1},
       }) {
    // The case before has stopped the daemon, so each one sets up its world again.
    w.play(Json::object());
    DaemonGoesAway svc(w, c.route);
    FakePort port;
    Json r = send_message_signed(svc, port, "post", post_fields());
    EXPECT_EQ(r, Json({{"ok", false}, {"code", "unknown"}, {"error", c.error}})) << c.route;
    // No second preparation, so no second signature.
    EXPECT_EQ(w.entries("chat_prepare").size(), c.prepared) << c.route;
    // The note is made when the message is signed and not when the post is confirmed, so it is
    // there even though the post failed.
    EXPECT_EQ(port.notes.size(), c.prepared) << c.route;
  }
}

TEST(ChatSigner, TheTeamChatCommandSendsThroughTheSigner) {
  SignedWorld w;
  // The command uses the store's own paths, so they are moved into the sandbox before anything is
  // registered.
  w.set_env("XDG_DATA_HOME", w.mkdir("share").string());
  // Never the desktop's own keyring: the private one of the tests, or none.
  if (!testing::keyring_bus_started()) w.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ondrel-test-bus");
  // With an untampered statement the outcome would depend on whether a keyring is present. With
  // this one the message is refused either way.
  w.play({{"tamper", "extra_member"}});
  Dispatcher d;
  // Both features are needed: one brings the command, the other the signer it calls.
  ASSERT_TRUE(register_feature(d, "team_chat"));
  ASSERT_TRUE(register_feature(d, "device_keys"));
  // The signer reaches the real key store; with or without a keyring the
  // tampered statement is never posted.
  Json r = testing::call_command(d, "team_chat_send_signed", {{"kind", "post"}, {"body", post_fields()}}).value();
  EXPECT_EQ(r["ok"], false);
  // With a keyring the key is made and the statement is then refused; without one the send already
  // ends at the key.
  EXPECT_TRUE(r["code"] == "signing_refused" || r["code"] == "chat_key_unavailable") << r.dump();
  EXPECT_TRUE(w.entries("signed_post").empty());
  // The signers are held outside the dispatcher and would outlast this test, so both are cleared
  // for the tests that follow.
  set_chat_signer({});
  bus::set_message_signer({});
}

}  // namespace
}  // namespace ondrel::device_keys

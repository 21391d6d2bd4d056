#include "shell/bridge_message.hpp"

#include <gtest/gtest.h>

#include "support/command_call.hpp"
#include "support/deep_json.hpp"

namespace ondrel::shell {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A message as the bridge script writes it, with `args` as the arguments.
std::string message(std::string_view args, std::string_view token = kToken) {
  return R"({"t":")" + std::string(token) + R"(","c":"echo","a":)" + std::string(args) + R"(,"b":false})";
}

TEST(BridgeMessage, CarriesItsCommandAndBodyOnlyWithTheToken) {
  auto call = read_bridge_message(message(R"({"x":[1,"y"]})"), kToken);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "echo");
  EXPECT_EQ(call->body, Json::parse(R"({"x":[1,"y"]})"));
  EXPECT_EQ(read_bridge_message(message("null"), kToken)->body, Json::object());
  auto bytes = read_bridge_message(R"({"t":")" + kToken + R"(","c":"echo","a":null,"b":true})", kToken);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, std::nullopt);

  for (const std::string& text :
       {message("{}", "0123456789abcdef0123456789abcdee"), message("{}", ""), std::string(R"({"c":"echo","a":{}})"),
        R"({"t":")" + kToken + R"(","a":{}})", R"({"t":")" + kToken + R"(","c":5})", std::string("[]"),
        std::string("not json"), message("{"), std::string()})
    EXPECT_EQ(read_bridge_message(text, kToken), std::unexpected(std::string(kNotThePage))) << text;
}

// A message nested past the reading limit is refused before any command sees
// it; one at the limit reaches the dispatcher and comes back whole.
TEST(BridgeMessage, ARefusalCarriesItsSentenceAndCode) {
  auto coded = json::parse(bridge_failure("The session was closed while it started.", ErrorCode::cancelled));
  ASSERT_TRUE(coded);
  EXPECT_EQ(*coded, (Json{{"message", "The session was closed while it started."}, {"code", "cancelled"}}));
  auto plain = json::parse(bridge_failure("Nothing was changed. \xff", ErrorCode::none));
  ASSERT_TRUE(plain) << "bytes that are not UTF-8 are replaced, not a broken answer";
  EXPECT_EQ((*plain)["code"], "");
}

TEST(BridgeMessage, DeepArgumentsAreRefusedBeforeTheDispatcher) {
  Dispatcher d;
  d.sync("echo", {"v"}, [](Json v) -> Answer { return v; });
  for (const std::string& deep :
       {testing::nested_arrays(testing::kHostileDepth), testing::nested_objects(testing::kHostileDepth)})
    EXPECT_EQ(read_bridge_message(message(R"({"v":)" + deep + "}"), kToken),
              std::unexpected(std::string(json::kTooDeep)));

  // The message and its arguments are the first two levels.
  const std::string at_limit = testing::nested_arrays(json::kMaxDepth - 2);
  auto call = read_bridge_message(message(R"({"v":)" + at_limit + "}"), kToken);
  ASSERT_TRUE(call) << call.error();
  testing::FakeApp app;
  auto answer = testing::dispatch_and_wait(d, app, call->command, call->body);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->text, at_limit);
}

// The page's JSON.stringify writes an unpaired surrogate as an escape; the
// call goes through with U+FFFD in its place and every other text as sent.
TEST(BridgeMessage, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\udbff\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00\ude00")", "\xF0\x9F\x98\x80" + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\\ude00")", fffd + "\\ude00"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + fffd},
      {R"("x\ud800")", "x" + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
  };
  for (const auto& [sent, got] : cases) {
    auto call = read_bridge_message(message(R"({"v":)" + sent + R"(,"k":[)" + sent + "]}"), kToken);
    ASSERT_TRUE(call) << sent << ": " << call.error();
    EXPECT_EQ((*call->body)["v"], got) << sent;
    EXPECT_EQ((*call->body)["k"][0], got) << sent;
  }
  // A key too.
  auto key = read_bridge_message(message(R"({"\ud800":1})"), kToken);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->body, (Json{{fffd, 1}}));
}

}  // namespace
}  // namespace ondrel::shell

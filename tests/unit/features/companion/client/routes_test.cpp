#include "features/companion/client/routes.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ondrel {
namespace {

TEST(Routes, MatchingByKindAndMethod) {
  Json caps = Json::parse(R"({"routes":[
    {"kind":"a","method":7,"path":"/none"},
    {"kind":"a","method":"post","path":"/first"},
    {"kind":"a","method":"POST","path":"/second"},
    {"kind":"a","method":"GETS","path":"/long"}]})");
  ASSERT_TRUE(find_route(caps, "a", "POST"));
  EXPECT_EQ((*find_route(caps, "a", "POST"))["path"], "/first");
  EXPECT_FALSE(find_route(caps, "a", "GET"));
  EXPECT_FALSE(find_route(caps, "b", "POST"));
  EXPECT_FALSE(find_route(Json::object(), "a", "POST"));
}

TEST(Routes, ChatPrepareOffer) {
  struct Case {
    const char* routes;
    bool post;
    bool bus;
  };
  for (const Case& c : {
           Case{R"([])", false, false},
           Case{R"([{"kind":"chat.prepare","method":"GET"}])", false, false},
           Case{R"([{"kind":"chat.prepare","method":"Post"}])", true, false},
           Case{R"([{"kind":"chat.prepare","method":"POST","kinds":["post","bus"]}])", true, true},
           // The bus may be named by a later entry than the first.
           Case{R"([{"kind":"chat.prepare","method":"POST","kinds":["post"]},
                    {"kind":"chat.prepare","method":"GET","kinds":["bus"]},
                    {"kind":"chat.prepare","method":"post","kinds":["bus"]}])",
                true, true},
       }) {
    Json caps = {{"routes", Json::parse(c.routes)}};
    EXPECT_EQ(capabilities_offer_chat_prepare(caps, 0), c.post) << c.routes;
    EXPECT_EQ(capabilities_offer_chat_prepare(caps, 2), c.bus) << c.routes;
  }
}

TEST(Routes, PathBuilding) {
  Json three = Json::parse(R"({"path":"/v1/x","params":["a","b","c",5]})");
  Json placeholder = Json::parse(R"({"path":"/v1/c/{id}/start"})");
  Json project = Json::parse(R"({"path":"/v1/p","params":["project_root","all"],"project":true})");
  struct Case {
    const Json* route;
    std::optional<std::string> id;
    Params params;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {&three, std::nullopt, {{"a", "--x"}, {"b", "-y"}, {"c", ""}, {"d", "1"}}, "/v1/x?b=-y&c="},
      {&three, std::nullopt, {{"d", "1"}}, "/v1/x"},
      {&three, "id", {}, std::nullopt},
      {&placeholder, "a/b c", {}, "/v1/c/a%2Fb%20c/start"},
      {&placeholder, std::nullopt, {}, std::nullopt},
      {&project, std::nullopt, {{"project_root", ""}}, std::nullopt},
      {&project, std::nullopt, {{"project_root", "/p q"}}, "/v1/p?project_root=%2Fp%20q"},
      {&project, std::nullopt, {{"all", "true"}}, "/v1/p?all=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_path(*c.route, c.id, c.params), c.path) << json::dump(*c.route);
  EXPECT_EQ(route_path(Json::parse(R"({"path":"/v1/{id"})"), "x", {}), std::nullopt);
  EXPECT_EQ(route_path(Json::parse(R"({"path":5})"), std::nullopt, {}), std::nullopt);
}

TEST(Routes, AnswersErrorsAndExcerpts) {
  EXPECT_EQ(parse_service_answer(200, R"({"ok":true})"), std::nullopt);
  auto a = parse_service_answer(409, " {\"contract\":\"local-read/1\"} ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, " {\"contract\":\"local-read/1\"} ");
  EXPECT_FALSE(a->ok);
  EXPECT_TRUE(parse_service_answer(204, R"({"contract":"local-read/1"})")->ok);

  auto err = [](const char* answer) { return parse_service_error(Json::parse(answer), "Nothing was sent."); };
  EXPECT_EQ(err(R"({"error":{"code":5,"field":"Name"}})"),
            Json::parse(R"({"ok":false,"code":"refused","error":"Nothing was sent."})"));
  EXPECT_EQ(err(R"({"error":{"code":"bad","message":"no","field":"team_name"}})"),
            Json::parse(R"({"ok":false,"code":"bad","error":"no","field":"team_name"})"));
  EXPECT_EQ(err(("{\"error\":{\"field\":\"" + std::string(65, 'a') + "\"}}").c_str()).contains("field"), false);
  EXPECT_EQ(err(R"({"error":{"code":"policy_denied","member":"a b","level":"l2","action":"chat.post"}})"),
            Json::parse(R"({"ok":false,"code":"policy_denied","error":"Nothing was sent.",
                            "policy":{"level":"l2","action":"chat.post"}})"));
  EXPECT_EQ(err(R"({"error":{"code":"policy_denied"}})")["policy"], Json::object());
  EXPECT_EQ(err(R"({"error":"text"})")["code"], "refused");

  std::string longer, joined;
  for (int i = 0; i < 40; ++i) {
    longer += "w\u00e9rd\n\t  ";
    joined += (i ? " " : "") + std::string("w\u00e9rd");
  }
  // 160 characters (not bytes), then the ellipsis.
  std::string expected;
  size_t chars = 0;
  for (size_t i = 0; chars < 160; ++chars) {
    size_t at = i;
    text::next_code_point(joined, i);
    expected += joined.substr(at, i - at);
  }
  EXPECT_EQ(answer_excerpt(longer), expected + "\u2026");
  EXPECT_EQ(answer_excerpt(" a  b\n"), "a b");
}

}  // namespace
}  // namespace ondrel

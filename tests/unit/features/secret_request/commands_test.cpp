/*
 * Calls the secret_request commands through a Dispatcher and checks both the results and the exact
 * error texts. The fixture registers the feature and gives the dispatcher an AppState rooted in
 * the test's own sandbox, so a grants file written there is what the commands read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/registration.hpp"
#include "app_api/app_state.hpp"
#include "features/secret_request/grants.hpp"
#include "features/secret_request/request.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

struct SecretCommands : ::testing::Test {
  Sandbox box;
  Dispatcher d;
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no command is called on a
    // dispatcher that lacks the feature.
    ASSERT_TRUE(register_feature(d, "secret_request"));
    d.manage(std::make_shared<AppState>(AppState::create(box.root, "h", "a", 1)));
  }
};

TEST_F(SecretCommands, AnAnswerOfAnotherShapeIsRefusedAsAnArgument) {
  struct Case {
    Json answer;
    std::string cause;
  };
  // A wrong answer as a whole is reported against the struct, a wrong member against its field. A
  // null scope counts as a wrong type, not as an absent one.
  const std::vector<Case> cases = {
      {nullptr, "invalid type: null, expected struct SecretAnswer"},
      {"x", "invalid type: string \"x\", expected struct SecretAnswer"},
      {{{"allow", "yes"}}, "invalid type: string \"yes\", expected a boolean at allow"},
      {{{"scope", 5}}, "invalid type for scope, expected a string"},
      {{{"scope", nullptr}}, "invalid type for scope, expected a string"},
  };
  for (const auto& c : cases) {
    // No request with id 999 is waiting, so invalid_argument here also shows that the shape is
    // checked before the request is looked up.
    auto r = call_command(d, "secret_answer", {{"id", 999}, {"answer", c.answer}});
    EXPECT_FALSE(r.ok) << c.answer.dump();
    EXPECT_EQ(r.code, ErrorCode::invalid_argument) << c.answer.dump();
    EXPECT_EQ(r.text, "invalid args `answer` for command `secret_answer`: " + c.cause) << c.answer.dump();
  }
  // A well-formed answer for no waiting request is no argument error.
  auto late = call_command(d, "secret_answer", {{"id", 999}, {"answer", {{"allow", false}}}});
  EXPECT_EQ(late.text, secret_request::kAlreadyEnded);
}

TEST_F(SecretCommands, SourcesTellHowToSetUp1Password) {
  // The stored reference and the project argument below both carry outer spaces; the grant is
  // still found and comes back trimmed.
  box.write("secret-grants.json", R"({"/p": {"A": {"source": "op", "reference": " op://v/i/f "}}})");
  auto r = call_command(d, "secret_sources", {{"project", " /p "}, {"name", "A"}});
  ASSERT_TRUE(r.ok) << r.text;
  const Json sources = r.value();
  EXPECT_EQ(sources["grant"], (Json{{"source", "op"}, {"reference", "op://v/i/f"}}));
  EXPECT_EQ(sources["setup"],
            Json::array({"Install the 1Password CLI: brew install 1password-cli "
                         "(https://developer.1password.com/docs/cli/get-started/).",
                         "In the 1Password app, turn on Settings \xE2\x80\xBA Developer \xE2\x80\xBA Integrate with "
                         "1Password CLI.",
                         "Copy a field's reference (op://vault/item/field) from its menu: Copy Secret Reference."}));
}

}  // namespace
}  // namespace ondrel::testing

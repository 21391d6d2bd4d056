/*
 * Checks the fixed values carried by an app context made from empty input, and which version texts
 * parse_semver takes.
 */
#include "app_api/app_config.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(AppContext, HoldsTheFixedIdentity) {
  auto ctx = generate_app_context({});
  EXPECT_EQ(ctx.config.identifier, "com.ondrel.workspace");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 5u);
  EXPECT_EQ(ctx.package.version.patch, 2u);
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_EQ(ctx.window_icon.size(), 4096u);
  EXPECT_FALSE(ctx.config.main_window.visible);
  EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  // A numeric part may not start with a zero, and all three parts are required.
  EXPECT_FALSE(parse_semver("1.02.3"));
  EXPECT_FALSE(parse_semver("1.2"));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5")->pre, "rc.1");
}

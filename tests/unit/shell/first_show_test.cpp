/*
 * Sends window_ground through a real dispatcher to a fake app, whose main window counts shows and
 * records its ground colour.
 */
#include "shell/first_show.hpp"

#include <gtest/gtest.h>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "shell/commands.hpp"
#include "support/test_support.hpp"

using namespace ondrel;

// The first window_ground shows the window; later calls only recolour.
TEST(FirstShow, WindowGroundShowsOnceAndRecolours) {
  // The first-show claim is shared state, so it is reset before the first call.
  reset_first_show_for_tests();
  Dispatcher d;
  register_folder(d, "shell", shell::register_commands);
  ondrel::testing::FakeApp app;
  auto call = [&](bool light) {
    Call c;
    c.name = "window_ground";
    c.body = Json{{"light", light}};
    c.app = &app;
    c.window = &app.main;
    c.reply = std::make_shared<Reply>([](bool, std::string) {});
    d.dispatch(std::move(c));
  };
  call(true);
  call(false);
  EXPECT_EQ(app.main.shows, 1);
  // These bytes come from the second call, with light false.
  EXPECT_EQ(app.main.ground, (std::vector<uint8_t>{0x0E, 0x0E, 0x0B}));
  EXPECT_FALSE(claim_first_show());
}

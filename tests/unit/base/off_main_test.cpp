/*
 * Runs one sync and one async command through a dispatcher and records what in_sync_handler
 * reports inside each, then on the test's own thread.
 */
#include "base/off_main.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app_api/dispatch.hpp"
#include "base/login_env.hpp"

using namespace ondrel;

TEST(OffMain, SyncHandlersAreMarked) {
  Dispatcher d;
  // Each starts opposite to the expected result, so an unwritten flag cannot pass.
  bool sync_seen = false, async_seen = true;
  d.sync("keys_file_load", {}, [&]() -> Answer {
    sync_seen = in_sync_handler();
    return nullptr;
  });
  std::promise<void> done;
  d.async("platform_info", {}, [&]() -> Answer {
    async_seen = in_sync_handler();
    done.set_value();
    return nullptr;
  });
  for (const char* name : {"keys_file_load", "platform_info"}) {
    Call c;
    c.name = name;
    c.body = Json::object();
    c.reply = std::make_shared<Reply>([](bool, std::string) {});
    d.dispatch(std::move(c));
  }
  // Waiting here orders the async handler's write before the read of async_seen below.
  done.get_future().wait();
  EXPECT_TRUE(sync_seen);
  EXPECT_FALSE(async_seen);
  EXPECT_FALSE(in_sync_handler());
#ifdef ONDREL_DEBUG_BUILD
  EXPECT_DEATH(
      {
        SyncHandlerScope scope;
        login_shell_env();
      },
      "synchronous command handler");
#endif
}

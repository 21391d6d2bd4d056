/*
 * Names a thread from inside and through start_named_thread, each time reading the name back on
 * that same thread.
 */
#include "base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>
#include <thread>

namespace ondrel {
namespace {

std::string own_thread_name() {
  char buf[64] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(NamedThread, TheSystemKeepsTheNameCutTo15Bytes) {
  // Linux allows 16 bytes including the closing zero, so the 17 characters of ondrel-tool-calls
  // lose their last two.
  const std::pair<const char*, const char*> cases[] = {
      {"ondrel-tool-calls", "ondrel-tool-cal"},
      {"ondrel-events", "ondrel-events"},
  };
  for (auto [given, kept] : cases) {
    std::string seen;
    std::thread([&, given] {
      name_this_thread(given);
      seen = own_thread_name();
    }).join();
    EXPECT_EQ(seen, kept) << given;

    // This thread is not joined here, so the future both waits for it and carries the name out.
    std::promise<std::string> named;
    auto got = named.get_future();
    ASSERT_TRUE(
        start_named_thread(given, [named = std::move(named)]() mutable { named.set_value(own_thread_name()); }));
    EXPECT_EQ(got.get(), kept) << given;
  }
}

}  // namespace
}  // namespace ondrel

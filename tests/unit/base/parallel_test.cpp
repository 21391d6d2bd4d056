#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace ondrel;

TEST(Parallel, StopsReadersAndCollections) {
  std::atomic<int> stopped = 0;
  auto none = spawn_server_stops({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto stops = spawn_server_stops({[&] { ++stopped; }, [] { throw std::runtime_error("x"); }, [&] { ++stopped; }});
  ASSERT_TRUE(stops);
  ASSERT_EQ(stops->size(), 3u);
  std::vector<bool> ends;
  for (auto& h : *stops) ends.push_back(h.join());
  EXPECT_EQ(ends, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(stopped, 2);

  using Bus = std::expected<int, std::string>;
  std::vector<ThreadHandle<Bus>> readers;
  readers.push_back(*spawn_thread([]() -> Bus { return 1; }));
  readers.push_back(*spawn_thread([]() -> Bus { throw std::runtime_error("boom"); }));
  readers.push_back(*spawn_thread([]() -> Bus { return std::unexpected(std::string("down")); }));
  auto bus = join_bus_readers(std::move(readers));
  ASSERT_EQ(bus.size(), 3u);
  EXPECT_EQ(bus[0], 1);
  EXPECT_EQ(bus[1], std::unexpected(std::string("the read panicked")));
  EXPECT_EQ(bus[2], std::unexpected(std::string("down")));

  std::vector<ThreadHandle<std::optional<int>>> records;
  records.push_back(*spawn_thread([]() -> std::optional<int> { return 1; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { return std::nullopt; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { throw 1; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { return 4; }));
  EXPECT_EQ(collect_reader_results(std::move(records)), (std::vector<int>{1, 4}));
  EXPECT_TRUE(collect_reader_results(std::vector<ThreadHandle<std::optional<int>>>{}).empty());
}

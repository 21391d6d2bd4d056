/*
 * Runs small tasks on threads and checks how each outcome reaches the caller, results keeping the
 * order in which the tasks were handed over. A throw is turned into a value at the join: false for
 * a stop, an error for a bus reader, no entry for a record reader. The last test sends tasks
 * through the global runtime, where a throw goes to a handler and a returned error does not.
 */
#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <stdexcept>
#include <string>

#include "base/runtime.hpp"

using namespace ondrel;

TEST(Parallel, StopsReadersAndCollections) {
  std::atomic<int> stopped = 0;
  EXPECT_TRUE(spawn_server_stops({}).empty());
  auto stops = spawn_server_stops({[&] { ++stopped; }, [] { throw std::runtime_error("x"); }, [&] { ++stopped; }});
  ASSERT_EQ(stops.size(), 3u);
  std::vector<bool> ends;
  // The count is read only after these joins, so both increments are in; the throwing stop gives
  // false and does not keep its neighbours from running.
  for (auto& h : stops) ends.push_back(h.join());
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
  // The thrown text "boom" is replaced by a fixed sentence, while the returned error "down" keeps
  // its own.
  EXPECT_EQ(bus[1], std::unexpected(std::string("the read panicked")));
  EXPECT_EQ(bus[2], std::unexpected(std::string("down")));

  std::vector<ThreadHandle<std::optional<int>>> records;
  records.push_back(*spawn_thread([]() -> std::optional<int> { return 1; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { return std::nullopt; }));
  // An int is not a std::exception, yet it too is caught; like nullopt it adds nothing, so four
  // readers give {1, 4}.
  records.push_back(*spawn_thread([]() -> std::optional<int> { throw 1; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { return 4; }));
  EXPECT_EQ(collect_reader_results(std::move(records)), (std::vector<int>{1, 4}));
  EXPECT_TRUE(collect_reader_results(std::vector<ThreadHandle<std::optional<int>>>{}).empty());
}

// A command that answers a failed task itself gets the task's error text;
// a task that returns, failure or not, is answered as it returned.
TEST(RuntimeBlockOnOr, AThrowingTaskIsAnsweredFromItsErrorText) {
  using Answer = std::expected<int, std::string>;
  auto failed = [](const std::string& why) -> Answer { return std::unexpected("stopped: " + why); };
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { return 7; }, failed), Answer(7));
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { return std::unexpected("no"); }, failed),
            Answer(std::unexpected("no")));
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { throw std::runtime_error("out of memory"); }, failed),
            Answer(std::unexpected("stopped: out of memory")));
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { throw 3; }, failed),
            Answer(std::unexpected("stopped: the task failed")));
}

/*
 * Holds the command table to its fixed counts, then compares it with what the dispatcher
 * registers: names, kinds and owning folders. The comparison starts from the registered commands
 * and looks up the table row of each, not the other way round.
 */
#include "app_api/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "app_api/dispatch.hpp"
#include "support/command_call.hpp"

using namespace ondrel;

TEST(CommandTable, HasTheFixedCounts) {
  const auto& t = command_table();
  size_t sync = 0;
  std::set<std::string_view> names;
  for (const auto& c : t) {
    sync += c.kind == CommandKind::Sync;
    names.insert(c.name);
  }
  EXPECT_EQ(t.size(), 396u);
  // The set drops duplicates, so a size equal to the table's proves that no name occurs twice.
  EXPECT_EQ(names.size(), 396u);
  EXPECT_EQ(sync, 95u);
  EXPECT_TRUE(find_command_spec("project_root"));
  // Names match exactly: a capital letter or a trailing space finds nothing.
  EXPECT_FALSE(find_command_spec("Project_root"));
  EXPECT_FALSE(find_command_spec("project_root "));
}

TEST(CommandTable, EveryRegisteredCommandIsInTheTableWithItsKind) {
  TerminalService terminals;
  Dispatcher d;
  ondrel::testing::register_every_command(d, terminals);
  for (const auto& [name, kind] : d.registered()) {
    auto row = find_command_spec(name);
    ASSERT_TRUE(row) << name << " is not a command of the program";
    EXPECT_EQ(row->kind, kind) << name << " is registered with the wrong kind";
  }
}

TEST(CommandTable, EveryCommandIsRegisteredByTheFolderTheTableNames) {
  TerminalService terminals;
  Dispatcher d;
  ondrel::testing::register_every_command(d, terminals);
  // With nothing registered, the loop below would pass without checking a single row.
  ASSERT_FALSE(d.registered().empty());
  for (const auto& [name, kind] : d.registered()) {
    auto row = find_command_spec(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(d.registered_by(name).value_or("(none)"), row->owner) << name << " is registered by the wrong folder";
  }
}

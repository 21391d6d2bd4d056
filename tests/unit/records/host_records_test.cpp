/*
 * Checks the registry of hosts, the targets for a sync and the rule for host names that both
 * depend on. Reading is lenient about what a name contains; the name rule is applied afterwards by
 * separate checks. The last test runs each name through the bare rule, the registry check and the
 * target check, so the three cannot drift apart.
 */
#include "records/host_records.hpp"

#include <gtest/gtest.h>

#include "base/places.hpp"
#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

// The text written for mac_agents when the key is absent or an empty object. It has no closing
// brace for the registry, so each use adds one.
#define POOL R"("mac_agents":{"on":false,"slots":4,"folders":["~/build/mac-lanes"]})"

TEST(HostRecords, Registry) {
  // Reading does not compare the default with the hosts: "elsewhere" is kept though only box is
  // listed. A no_proxy choice may be a string or an object with one null member, so
  // {"refuse":null} reads as "refuse", and case matters. Defaults fill in singly: [true,2] sets on
  // and slots and keeps the default folder.
  const RecordCase cases[] = {
      {R"({"hosts":[],"default":"local"})", R"({"hosts":[],"default":"local","queen_remote":true,)" POOL "}"},
      {R"({"hosts":[],"default":"local","queen_remote":false,"mac_agents":{}})",
       R"({"hosts":[],"default":"local","queen_remote":false,)" POOL "}"},
      {R"({"hosts":[{"alias":"box"}],"default":"elsewhere"})",
       R"({"hosts":[{"alias":"box","label":"","no_proxy":"mark"}],"default":"elsewhere","queen_remote":true,)" POOL
       "}"},
      {R"({"hosts":[{"alias":"box","label":"Box","no_proxy":{"refuse":null},"x":1}],"default":"box"})",
       R"({"hosts":[{"alias":"box","label":"Box","no_proxy":"refuse"}],"default":"box","queen_remote":true,)" POOL "}"},
      {R"({"hosts":[{"alias":"box","no_proxy":"Refuse"}],"default":"box"})",
       "unknown variant `Refuse`, expected `mark` or `refuse`"},
      {R"({"hosts":[{"label":"x"}],"default":"local"})", "missing field `alias`"},
      {R"({"hosts":null,"default":"local"})", "invalid type: null, expected a sequence"},
      {R"({"hosts":[]})", "missing field `default`"},
      {R"({"hosts":[],"default":"local","mac_agents":{"on":true,"slots":12,"folders":[]}})",
       R"({"hosts":[],"default":"local","queen_remote":true,"mac_agents":{"on":true,"slots":12,"folders":[]}})"},
      {R"({"hosts":[],"default":"local","mac_agents":{"slots":300}})", "invalid value: integer `300`, expected u8"},
      {R"({"hosts":[],"default":"local","mac_agents":{"slots":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"hosts":[],"default":"local","mac_agents":{"slots":2.5}})",
       "invalid type: floating point `2.5`, expected u8"},
      {R"({"hosts":[],"default":"local","mac_agents":{"on":null}})", "invalid type: null, expected a boolean"},
      {R"({"hosts":[],"default":"local","mac_agents":[true,2]})",
       R"({"hosts":[],"default":"local","queen_remote":true,"mac_agents":{"on":true,"slots":2,"folders":["~/build/mac-lanes"]}})"},
      {R"([[],"local"])", R"({"hosts":[],"default":"local","queen_remote":true,)" POOL "}"},
      {R"([[]])", "invalid length 1, expected struct Registry with 4 elements"},
      {R"({"hosts":[[]],"default":"local"})", "invalid length 0, expected struct Host with 3 elements"},
  };
  testing::expect_reads<HostRegistry>(cases);
}

TEST(HostRecords, Target) {
  // All four keys are required and none may be null; only the unknown x is dropped.
  const RecordCase cases[] = {
      {R"({"alias":"box","label":"Box","root":"/p","remote_root":"/r","x":1})",
       R"({"alias":"box","label":"Box","root":"/p","remote_root":"/r"})"},
      {R"({"alias":"box","label":"Box","root":"/p","remote_root":null})", "invalid type: null, expected a string"},
      {R"(["box","Box","/p"])", "invalid length 3, expected struct Target with 4 elements"},
  };
  testing::expect_reads<Target>(cases);
}

TEST(HostRecords, AliasesAreCheckedBeforeUse) {
  // The length limit is met exactly, with 128 characters passing and 129 failing. A leading dash
  // is refused because a command line would take the name for an option. A port and a letter
  // outside ASCII fail too.
  struct {
    std::string alias;
    bool valid;
  } cases[] = {
      {"box", true},
      {"me@box.example", true},
      {"my_box-2", true},
      {std::string(128, 'a'), true},
      {"-oProxyCommand=x", false},
      {"", false},
      {"a b", false},
      {"box:22", false},
      {"b\xC3\xB6x", false},
      {std::string(129, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_host_name(c.alias), c.valid) << c.alias;
    // The name under test stands second, after a valid one, so a check that looked only at the
    // first host would fail this test.
    HostRegistry registry{{Host{"ok"}, Host{c.alias}}, "ok"};
    EXPECT_EQ(check_host_registry(registry).has_value(), c.valid) << c.alias;
    std::vector<Target> targets{{c.alias, "", "/p", "/r"}};
    auto checked = check_sync_targets(targets);
    // The target check gives a fixed message that does not repeat the name.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.valid ? "" : "invalid host") << c.alias;
  }
}

}  // namespace
}  // namespace ondrel

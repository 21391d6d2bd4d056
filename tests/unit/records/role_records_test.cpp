/*
 * Reads role registries in object and array form, writes them back and compares the text, or
 * compares the error when the input is refused. The expected texts are put together from three
 * macros holding the default parts, so a row spells out just what differs from the defaults. A
 * last test builds a registry in code and fixes its pretty layout.
 */
#include "records/role_records.hpp"

#include <gtest/gtest.h>

#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

// The tail of a registry with default switches, closing brace included. Adjacent string literals
// join, so a row writes the roles list and a comma and then puts this after it.
#define SWITCHES R"("limit":6,"version":0,"enforce_rights":true,"share_builds":true})"
// Left without its closing brace so that a row can add the keys that are written just when set,
// such as agent or source, and then close the role itself.
#define BARE_ROLE \
  R"({"id":"r","name":"R","skill":"","model":"","effort":"","permission":"default","allow":[],"deny":[],"skills":[],"rules":[],"cloud":false)"
// What an empty profile object turns into. A false may_stop is written, but outside_development,
// needs_person_to_publish, deletes_by_rule_only and write_until are absent until they are set.
#define EMPTY_PROFILE \
  R"("profile":{"stages":[],"delivers":"","read":[],"write":[],"deny_write":[],"may_stop":false,"availability":"now"})"

// The array form needs one element for a registry and two for a role: [[]] is a registry without
// roles, ["r","R"] a role with id and name, and ["r"] fails with length 1. The object {"id":"r"}
// has the same gap but is told as a missing name. A null profile, agent or source reads as not
// given and is left out again, whereas a null skill is an error, as that field is a plain string
// with an empty default.
TEST(RoleRecords, ReadAndWriteTheRoleRegistry) {
  const RecordCase cases[] = {
      {R"({"roles":[]})", R"({"roles":[],)" SWITCHES},
      {R"([[]])", R"({"roles":[],)" SWITCHES},
      {R"([])", "invalid length 0, expected struct Registry with 5 elements"},
      {R"({})", "missing field `roles`"},
      {R"({"roles":null})", "invalid type: null, expected a sequence"},
      {R"({"roles":[],"limit":12,"version":3,"enforce_rights":false,"share_builds":false})",
       R"({"roles":[],"limit":12,"version":3,"enforce_rights":false,"share_builds":false})"},
      {R"({"roles":[],"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"roles":[],"version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"roles":[],"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"roles":[],"enforce_rights":"false"})", "invalid type: string \"false\", expected a boolean"},
      // A role with only id and name is written back with eleven keys.
      {R"({"roles":[{"id":"r","name":"R"}]})", R"({"roles":[)" BARE_ROLE R"(}],)" SWITCHES},
      {R"({"roles":[["r","R"]]})", R"({"roles":[)" BARE_ROLE R"(}],)" SWITCHES},
      {R"({"roles":[["r"]]})", "invalid length 1, expected struct Role with 15 elements"},
      {R"({"roles":[{"id":"r"}]})", "missing field `name`"},
      {R"({"roles":[{"id":"r","name":"R","skill":null}]})", "invalid type: null, expected a string"},
      {R"({"roles":[{"id":"r","name":"R","allow":"Bash"}]})", "invalid type: string \"Bash\", expected a sequence"},
      {R"({"roles":[{"id":"r","name":"R","profile":null,"agent":null,"source":null,"needs_shell":false}]})",
       R"({"roles":[)" BARE_ROLE R"(}],)" SWITCHES},
      {R"({"roles":[{"id":"r","name":"R","profile":{}}]})",
       R"({"roles":[)" BARE_ROLE "," EMPTY_PROFILE R"(}],)" SWITCHES},
      {R"({"roles":[{"id":"r","name":"R","source":"own","needs_shell":true,"agent":"codex"}]})",
       R"({"roles":[)" BARE_ROLE R"(,"agent":"codex","source":"own","needs_shell":true}],)" SWITCHES},
      {R"({"roles":[{"id":"r","name":"R","source":{"ondrel":null}}]})",
       R"({"roles":[)" BARE_ROLE R"(,"source":"ondrel"}],)" SWITCHES},
      {R"({"roles":[{"id":"r","name":"R","source":"Own"}]})", "unknown variant `Own`, expected `own` or `ondrel`"},
      {R"({"roles":[{"id":"r","name":"R","profile":{"stages":["build"],"delivers":"code","read":["src"],
           "write":["src"],"deny_write":["tests"],"may_stop":true,"outside_development":true,
           "needs_person_to_publish":true,"deletes_by_rule_only":true,"write_until":"G2","availability":"later"}}]})",
       R"({"roles":[)" BARE_ROLE
       R"(,"profile":{"stages":["build"],"delivers":"code","read":["src"],"write":["src"],"deny_write":["tests"],)"
       R"("may_stop":true,"outside_development":true,"needs_person_to_publish":true,"deletes_by_rule_only":true,)"
       R"("write_until":"G2","availability":"later"}}],)" SWITCHES},
      {R"({"roles":[{"id":"r","name":"R","profile":{"may_stop":"yes"}}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"roles":[{"id":"r","name":"R","profile":[["s"],"d"]}]})",
       R"({"roles":[)" BARE_ROLE
       R"(,"profile":{"stages":["s"],"delivers":"d","read":[],"write":[],"deny_write":[],"may_stop":false,"availability":"now"}}],)" SWITCHES},
      {R"({"roles":[{"id":"r","name":"R","name":"S"}]})", "duplicate field `name`"},
  };
  testing::expect_reads<RoleRegistry>(cases);
}

// Empty lists stay on one line as [] while a filled list gets a line per element. The fields not
// set here show the defaults of the structs themselves, so a changed default such as limit 6
// breaks this text as well as the macros above.
TEST(RoleRecords, RolesFileIsPrettyPrinted) {
  RoleRegistry registry;
  Role role;
  role.id = "dev";
  role.name = "Developer";
  role.skills = {"ondrel"};
  role.source = ModelSource::ondrel;
  registry.roles.push_back(role);
  EXPECT_EQ(record_text(registry, Layout::pretty),
            "{\n"
            "  \"roles\": [\n"
            "    {\n"
            "      \"id\": \"dev\",\n"
            "      \"name\": \"Developer\",\n"
            "      \"skill\": \"\",\n"
            "      \"model\": \"\",\n"
            "      \"effort\": \"\",\n"
            "      \"permission\": \"default\",\n"
            "      \"allow\": [],\n"
            "      \"deny\": [],\n"
            "      \"skills\": [\n"
            "        \"ondrel\"\n"
            "      ],\n"
            "      \"rules\": [],\n"
            "      \"cloud\": false,\n"
            "      \"source\": \"ondrel\"\n"
            "    }\n"
            "  ],\n"
            "  \"limit\": 6,\n"
            "  \"version\": 0,\n"
            "  \"enforce_rights\": true,\n"
            "  \"share_builds\": true\n"
            "}");
}

}  // namespace
}  // namespace ondrel

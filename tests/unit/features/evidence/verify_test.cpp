/*
 * Checks verify_evidence_chains, which reads the state of the audit and ledger chains from a
 * scripted tool. The capabilities decide whether it asks for one "value" document or runs a
 * verification for each chain, and both forms must end in the same JSON shape. The first test
 * looks at which commands ran, the second at how good, malformed and absent answers are
 * translated.
 */
#include "features/evidence/verify.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::evidence {
namespace {

using testing::StandinWorld;

// Takes a copy, so the caller's answer keeps its time. The time changes from run to run and is
// removed only after it proves to be a positive unsigned number.
Json without_at(Json a) {
  EXPECT_TRUE(a["at"].is_number_unsigned());
  EXPECT_GT(a["at"].get<uint64_t>(), 0u);
  a.erase("at");
  return a;
}

TEST(EvidenceVerify, ChoosesTheFormFromTheCapabilities) {
  StandinWorld w;
  struct Case {
    const char* commands;
    const char* via;
    const char* ledger_run;  // the first argument of the ledger read, when one runs
  };
  // The verify form needs both chains: audit or ledger alone falls back to "value". The ledger
  // capability may be listed as "savings" or "ledger", yet the command run is "savings" in both
  // cases.
  const Case cases[] = {
      {R"({})", "value", nullptr},
      {R"({"ledger":["verify"]})", "value", nullptr},
      {R"({"audit":["verify"]})", "value", nullptr},
      {R"({"audit":["verify"],"savings":[{"verb":"verify","via":["cli"]}]})", "verify", "savings"},
      {R"({"audit":["verify"],"ledger":["verify"]})", "verify", "savings"},
  };
  for (const auto& c : cases) {
    w.scenario({{"cli_commands", Json::parse(c.commands)}});
    forget_ondrel_capabilities();
    // The log keeps growing over the cases, so only entries from this index on belong to the
    // current one. Without it, the "value" runs of the first three cases would count against the
    // last two.
    size_t before = w.log().size();
    Json a = without_at(write_record(verify_evidence_chains()));
    EXPECT_EQ(a["via"], c.via) << c.commands;
    EXPECT_FALSE(a.contains("error")) << c.commands;
    bool ran_value = false, ran_savings = false;
    auto log = w.log();
    for (size_t i = before; i < log.size(); ++i) {
      // Not every log entry has to be a command run; those without arguments are skipped before
      // the first argument is read.
      if (!log[i].contains("argv")) continue;
      auto argv = log[i]["argv"];
      ran_value = ran_value || argv[0] == "value";
      ran_savings = ran_savings || argv[0] == "savings";
    }
    EXPECT_EQ(ran_value, std::string(c.via) == "value") << c.commands;
    // Only whether ledger_run is null matters here; the command name itself is fixed in the loop
    // above.
    EXPECT_EQ(ran_savings, c.ledger_run != nullptr) << c.commands;
    if (std::string(c.via) == "verify") {
      EXPECT_EQ(a["audit"], Json::parse(R"({"valid":true,"entries":2,"first_invalid_at":null,"present":true})"));
      EXPECT_EQ(a["ledger"], Json::parse(R"({"valid":true,"entries":1,"first_invalid_at":null,"present":null})"));
    }
  }
}

TEST(EvidenceVerify, ReadsTheAnswersOfBothForms) {
  StandinWorld w;
  // Lists both chains, which selects the verify form; cases with an empty object get the "value"
  // form.
  const Json contract = Json::parse(R"({"audit":["verify"],"savings":["verify"]})");
  struct Case {
    Json scenario;
    Json expected;
  };
  // The forms name the same facts differently: "intact" and "valid" both become "valid", while
  // counts come from "entries", "total_entries" or "total". Wrong types turn into null one field
  // at a time, as with "yes", -1 and 3.5, but first_invalid_at is passed on as a number, object or
  // string. An error appears only when neither chain could be read: in the first case the audit
  // "x" is dropped and the ledger alone suffices.
  const Case cases[] = {
      {{{"cli_commands", Json::object()},
        {"value_all", Json::parse(R"({"ledger":{"intact":false,"entries":12,"first_invalid_at":7},"audit":"x"})")}},
       Json::parse(R"({"via":"value","audit":null,
                       "ledger":{"valid":false,"entries":12,"first_invalid_at":7,"present":null}})")},
      {{{"cli_commands", Json::object()}, {"value_all", Json::parse(R"({"other":1})")}},
       Json::parse(R"({"via":"value","audit":null,"ledger":null,"error":"Ondrel gave no verification document."})")},
      {{{"cli_commands", contract},
        {"audit_verify", Json::parse(R"({"kind":"audit.verify","valid":false,"total_entries":-1,
                                         "first_invalid_at":{"seq":4}})")},
        {"savings_verify",
         Json::parse(R"({"kind":"ledger.verify","valid":"yes","total":3.5,"first_invalid_at":"e9"})")}},
       Json::parse(R"({"via":"verify",
                       "audit":{"valid":false,"entries":null,"first_invalid_at":{"seq":4},"present":null},
                       "ledger":{"valid":null,"entries":null,"first_invalid_at":"e9","present":null}})")},
      // An answer of another kind is no answer.
      {{{"cli_commands", contract},
        {"audit_verify", Json::parse(R"({"kind":"audit.other","valid":true})")},
        {"savings_verify", Json::parse(R"({"valid":true})")}},
       Json::parse(R"({"via":"verify","audit":null,"ledger":null,"error":"Ondrel gave no verification document."})")},
  };
  // The capabilities must be forgotten for each case, because the table moves from the "value"
  // form to the verify form midway.
  for (const auto& c : cases) {
    w.scenario(c.scenario);
    forget_ondrel_capabilities();
    EXPECT_EQ(without_at(write_record(verify_evidence_chains())), c.expected) << c.scenario;
  }
  // With the tool gone there are no capabilities, so the form falls back to "value". The error
  // then tells of the missing program instead of a missing document.
  w.uninstall();
  forget_ondrel_location();
  forget_ondrel_capabilities();
  EXPECT_EQ(without_at(write_record(verify_evidence_chains())),
            Json::parse(R"({"via":"value","audit":null,"ledger":null,"error":"ondrel is not on the login PATH."})"));
}

}  // namespace
}  // namespace ondrel::evidence

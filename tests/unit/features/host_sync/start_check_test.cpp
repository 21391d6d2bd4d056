// A host start's checks: the role as the page finds it, a start the page
// may still refuse left unnamed and unfreshened, and a freshen that fails
// or runs late never holding the answer past its bound.
#include "features/host_sync/start_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// The name repeats the id, and the source stays unset unless a test gives one, so a case can tell
// a role that says nothing about its models' source from one that is own or ondrel.
Role role_of(std::string id, std::string model = "sonnet", std::optional<ModelSource> source = std::nullopt) {
  Role r;
  r.id = std::move(id);
  r.name = r.id;
  r.model = std::move(model);
  r.source = source;
  return r;
}

// What one run of the checks did.
struct Seen {
  // Entries read id=name, such as "s1=Fix the build".
  std::vector<std::string> named;
  // Entries read alias:folder, such as "box:~/src/app".
  std::vector<std::string> freshened;
};

// Turns a registry and a freshen stub into the roads the check calls. A test sets registry and
// freshen before run, because run copies the stub into the road it builds.
struct Rig {
  RoleRegistry registry;
  // Shared, because a freshen may still be running after run has returned; the roads hold their
  // own reference, so the record outlives the Rig if it has to.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::function<std::expected<std::string, std::string>()> freshen = [] { return std::string("ff"); };

  HostStartChecked run(HostStartAsk ask, std::chrono::milliseconds bound = 4000ms) {
    // The registry road reads through this and hands back a copy. The other two roads capture by
    // value and do not depend on the Rig's lifetime.
    HostStartRoads roads{[this] { return registry; },
                         [seen = seen](std::string_view id, std::string_view name) {
                           seen->named.push_back(std::string(id) + "=" + std::string(name));
                         },
                         [seen = seen, f = freshen](const std::string& alias, const std::string& rcwd) {
                           // Recorded before the stub runs, so the list counts freshens begun,
                           // including one that then fails or is still waiting.
                           seen->freshened.push_back(alias + ":" + rcwd);
                           return f();
                         },
                         bound};
    return host_start_check_run(ask, roads);
  }
};

// An ask that nothing holds back: the gate is open and no worktree role is set. Each test changes
// just the member it is about.
HostStartAsk ask_for(std::optional<std::string> role) {
  HostStartAsk a;
  a.id = "s1";
  a.name = "Fix the build";
  a.alias = "box";
  a.role = std::move(role);
  a.rcwd = "~/src/app";
  a.ondrel_models = {"ondrel/large"};
  a.gate_open = true;
  return a;
}

// The name is trimmed before the lookup and its case matters: "  tester \n" finds tester, "Tester"
// finds nothing, and a blank name finds no role.
TEST(HostStartCheck, FindsTheRoleAsThePageDoes) {
  RoleRegistry reg;
  reg.roles = {role_of("developer"), role_of("tester")};
  struct Case {
    const char* name;
    std::optional<std::string> found;
  } cases[] = {
      {"tester", "tester"},
      {"  tester \n", "tester"},
      // A session that names a role by its later id finds the role stored
      // under the earlier one.
      {"coder", "developer"},
      {"developer", "developer"},
      {"reviewer", std::nullopt},
      {"Tester", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = host_start_role(reg, c.name);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.found) << "'" << c.name << "'";
  }
}

TEST(HostStartCheck, AStartThePageMayRefuseIsNeitherNamedNorFreshened) {
  struct Case {
    const char* what;
    Role role;
    bool gate_open;
    bool held_by_page;
    // The expected answer, while held_by_page is the input. An own subscription passes even a
    // closed gate, but not the page's own refusal.
    bool held;
  } cases[] = {
      {"a role of its own subscription", role_of("r", "opus", ModelSource::own), true, false, false},
      {"a role on an everyday model", role_of("r", "sonnet"), true, false, false},
      {"a role whose models come from Ondrel", role_of("r", "sonnet", ModelSource::ondrel), true, false, true},
      {"a role on a model Ondrel offers", role_of("r", " ondrel/large "), true, false, true},
      {"the balance gate not open yet", role_of("r", "sonnet"), false, false, true},
      {"the gate not open, the role on its own subscription", role_of("r", "opus", ModelSource::own), false, false,
       false},
      {"the page refusing anyway", role_of("r", "opus", ModelSource::own), true, true, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.registry.roles = {c.role};
    auto ask = ask_for("r");
    ask.gate_open = c.gate_open;
    ask.held = c.held_by_page;
    const auto got = rig.run(ask);
    ASSERT_TRUE(got.role) << c.what;
    // The role comes back as stored: " ondrel/large " matches the offered model despite its
    // blanks, yet keeps them in the answer.
    EXPECT_EQ(got.role->model, c.role.model) << c.what;
    EXPECT_EQ(got.held, c.held) << c.what;
    // Holding suppresses both effects together, so a held start leaves both lists empty and a free
    // one leaves one entry in each.
    EXPECT_EQ(rig.seen->named.size(), c.held ? 0u : 1u) << c.what;
    EXPECT_EQ(rig.seen->freshened.size(), c.held ? 0u : 1u) << c.what;
  }
}

// The registry is empty here, so "gone" names a role that cannot be found and must behave exactly
// like no role at all.
TEST(HostStartCheck, WithoutARoleOnlyTheGateHolds) {
  for (bool gate_open : {true, false}) {
    for (auto role : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
      Rig rig;
      auto ask = ask_for(role);
      ask.gate_open = gate_open;
      const auto got = rig.run(ask);
      EXPECT_FALSE(got.role);
      EXPECT_EQ(got.held, !gate_open);
      EXPECT_EQ(rig.seen->named, gate_open ? std::vector<std::string>{"s1=Fix the build"} : std::vector<std::string>{});
      EXPECT_EQ(rig.seen->freshened,
                gate_open ? std::vector<std::string>{"box:~/src/app"} : std::vector<std::string>{});
    }
  }
}

// With rights enforced, a start that has a worktree role is named at once but its freshen is put
// off, reported by freshen_later. Without enforcement the freshen runs right away and the flag
// stays false.
TEST(HostStartCheck, AWritingWorkersCopyIsFreshenedOnceItsWorktreeIsKnown) {
  for (bool enforced : {true, false}) {
    Rig rig;
    rig.registry.roles = {role_of("developer")};
    rig.registry.enforce_rights = enforced;
    auto ask = ask_for("developer");
    ask.worktree_role = "developer";
    const auto got = rig.run(ask);
    EXPECT_FALSE(got.held);
    EXPECT_EQ(got.freshen_later, enforced);
    EXPECT_EQ(rig.seen->named.size(), 1u);
    EXPECT_EQ(rig.seen->freshened.size(), enforced ? 0u : 1u);
  }
  // No folder, nothing to freshen.
  Rig rig;
  auto ask = ask_for(std::nullopt);
  ask.rcwd.reset();
  EXPECT_FALSE(rig.run(ask).held);
  EXPECT_TRUE(rig.seen->freshened.empty());
  EXPECT_EQ(rig.seen->named.size(), 1u);
}

TEST(HostStartCheck, AFreshenThatFailsOrRunsLateDoesNotHoldTheStart) {
  {
    Rig rig;
    // The error is swallowed: the start is neither held nor left unnamed, and the one attempt is
    // still on record.
    rig.freshen = [] { return std::unexpected(std::string("ssh: box: connection refused")); };
    const auto got = rig.run(ask_for(std::nullopt));
    EXPECT_FALSE(got.held);
    EXPECT_EQ(rig.seen->named.size(), 1u);
    EXPECT_EQ(rig.seen->freshened.size(), 1u);
  }
  {
    Rig rig;
    // The freshen runs until the test lets it end, long after the start's
    // 100 ms: the answer comes without it, however slow the machine.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Both flags are shared pointers captured by value, since the freshen can still be running
    // when the check has answered.
    auto release = std::make_shared<std::atomic<bool>>(false);
    rig.freshen = [finished, release] {
      testing::eventually([&] { return release->load(); }, 60s);
      finished->store(true);
      return std::string("ff");
    };
    const auto got = rig.run(ask_for(std::nullopt), 100ms);
    EXPECT_FALSE(got.held);
    // Still false because release has not been set yet, which proves the answer did not wait for
    // the freshen.
    EXPECT_FALSE(finished->load());
    // The freshen goes on after the answer and ends on its own.
    release->store(true);
    EXPECT_TRUE(testing::eventually([&] { return finished->load(); }, 60s));
  }
}

}  // namespace
}  // namespace ondrel

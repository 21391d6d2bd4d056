// Starting an ACP agent session through agent_start, the role rules it
// checks, program lookup, the terminal line and the first turn's brief.
#include "features/acp/agent_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/login_env.hpp"
#include "base/program_lookup.hpp"
#include "features/access/agent_signin.hpp"
#include "features/access/models_catalog.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/acp/role_rules.hpp"
#include "features/agents/agent_brief.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/attach/plan_store.hpp"
#include "features/roles/roles.hpp"
#include "features/terminals/service.hpp"
#include "support/companion_test_support.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::acp {
namespace {

using ondrel::testing::Sandbox;

// The three folders each hold a different kind of entry, and the lookups below walk them in path
// order. A wrong result therefore shows which rule was lost: the execute bit, links, or names with
// a slash.
TEST(AcpProgramLookup, FindsProgramsAsTheLoginShellWould) {
  Sandbox box;
  box.write("a/tool", "plain file");
  box.write("b/tool", "#!/bin/sh\n");
  std::filesystem::permissions(box.path("b/tool"), std::filesystem::perms::owner_all);
  box.mkdir("c");
  std::filesystem::create_symlink(box.path("b/tool"), box.path("c/linked"));
  std::filesystem::create_symlink(box.path("nowhere"), box.path("c/dangling"));
  // The double colon leaves an empty entry between a and b. The lookup has to get past it to reach
  // b, as well as past a/tool, which has no execute bit.
  const std::string path = box.path("a").string() + "::" + box.path("b").string() + ":" + box.path("c").string();
  EXPECT_EQ(find_program_on_path("tool", path), box.path("b/tool").string());  // skips the non-executable one
  // A link is answered by its own path, not by the path of its target. The target still counts,
  // because the dangling link on the next line is not found although its name is in the folder.
  EXPECT_EQ(find_program_on_path("linked", path), box.path("c/linked").string());
  EXPECT_EQ(find_program_on_path("dangling", path), std::nullopt);
  EXPECT_EQ(find_program_on_path("tool", std::nullopt), std::nullopt);
  // A name with a slash is a path: any regular file, never a folder.
  EXPECT_EQ(find_program_on_path(box.path("a/tool").string(), std::nullopt), box.path("a/tool").string());
  EXPECT_EQ(find_program_on_path(box.path("a").string(), path), std::nullopt);
}

// Covers three outcomes: denied tools turned into kinds, a role with nothing to deny, and a role
// id that cannot be resolved.
TEST(AcpRoleRules, DeniedToolsBecomeKindsOrARefusal) {
  Role role;
  role.id = "reviewer";
  role.name = "Reviewer";
  // The padded and blank entries are deliberate input. " Bash " still has to yield execute, so the
  // spaces around a name are ignored, and the empty entry adds no kind. Three tool names give four
  // kinds, each listed once.
  role.deny = {"Edit", " Bash ", "Write", ""};
  RolePolicy rules = rules_of_role(role);
  EXPECT_EQ(rules.kinds, (std::vector<std::string>{"edit", "delete", "move", "execute"}));
  EXPECT_TRUE(rules.read_only);
  // The sentence has two rejections for four kinds: delete and move are not spelled out beside the
  // file edits. The mode is quoted as passed in.
  EXPECT_EQ(explain_permission_mode(rules, "default"),
            "Reviewer role: file edits are rejected, execute calls are rejected, mode default (when the agent asks for "
            "approval; its own auto-approve settings bypass this).");

  // The opposite case: nothing is denied, but other settings are filled in. They have to be named
  // as not applied, so that the person does not take them to be in force. With no mode given, the
  // sentence has no mode part.
  Role loose;
  loose.name = "Planner";
  loose.model = "opus";
  loose.effort = "high";
  loose.allow = {"Read"};
  loose.permission = "plan";
  EXPECT_EQ(explain_permission_mode(rules_of_role(loose), std::nullopt),
            "Planner role: no tool rules. Not applied here: model, effort, allowed tools, permission style plan.");

  Sandbox box;
  auto gemini = *agent_driver_lookup("gemini");
  // No role and a role of only spaces both give empty rules instead of an error. Only an id with
  // text in it that matches no role is refused, and the message quotes it trimmed: " gone-role "
  // becomes gone-role.
  EXPECT_EQ(agent_role_rules(box.root, gemini, std::nullopt)->kinds.size(), 0u);
  EXPECT_EQ(agent_role_rules(box.root, gemini, std::string("  "))->name, "");
  EXPECT_EQ(
      agent_role_rules(box.root, gemini, std::string(" gone-role ")).error(),
      "The role \u201cgone-role\u201d no longer exists (Settings \u203a Roles), so Ondrel cannot hold Gemini CLI to "
      "its rules. Pick a role that exists.");
}

// The id goes into a shell command line without quotes around it, so the check on its characters
// is what keeps the line whole. A space, a quote or a leading dash makes the answer empty.
TEST(AcpTuiLine, QuotesTheConversationIdIntoTheAgentsOwnCommand) {
  EXPECT_EQ(agent_tui_line("goose", "abc-123"), "goose session --resume --session-id abc-123");
  EXPECT_EQ(agent_tui_line("copilot", "s1"), "copilot --resume=s1");
  // The colon is accepted in an id, unlike the characters in the list below.
  EXPECT_EQ(agent_tui_line("droid", "2f1e:9"), "droid --resume 2f1e:9");
  // Letters outside ASCII are refused whatever the locale says of their bytes.
  for (const char* bad : {"", "x y", "-rf", "a'b", "caf\xe9", "\xe9t\xe9", "\xc3\xa9t\xc3\xa9"})
    EXPECT_EQ(agent_tui_line("gemini", bad), std::nullopt) << bad;
  // The id is valid here, so the empty answer comes from the agent. A caller cannot tell a bad id
  // from an agent without such a line by the result alone.
  EXPECT_EQ(agent_tui_line("aider", "abc"), std::nullopt);
  EXPECT_EQ(agent_tui_line("claude", "abc"), std::nullopt);
  EXPECT_EQ(agent_tui_line("nobody", "abc"), std::nullopt);
}

// A brief is held under a session id, and the first wrap for that id uses it up. The three ids
// keep the cases apart, since held briefs outlast a single call.
TEST(AgentBrief, GoesInFrontOfTheFirstTurnOnly) {
  hold_agent_brief("brief-1", "codex", std::string("Rule one."));
  std::string first = wrap_with_agent_brief("brief-1", "Fix it");
  EXPECT_TRUE(first.starts_with("<cloud-brief>\nOndrel is your context gateway"));
  EXPECT_NE(first.find("You run on Codex CLI over the Agent Client Protocol"), std::string::npos);
  // The extra text stands inside the closing tag as its own paragraph, and the person's message
  // follows the tag after a blank line.
  EXPECT_NE(first.find("below the brief.\n\nRule one.\n</cloud-brief>\n\nFix it"), std::string::npos);
  EXPECT_EQ(wrap_with_agent_brief("brief-1", "Again"), "Again");

  // An agent id that has no known name is printed as it is. An empty extra text adds no empty
  // paragraph: the closing tag comes straight after the fixed part.
  hold_agent_brief("brief-2", "made-up", std::string());
  std::string plain = wrap_with_agent_brief("brief-2", "Hi");
  EXPECT_NE(plain.find("You run on made-up over"), std::string::npos);
  EXPECT_NE(plain.find("below the brief.\n</cloud-brief>\n\nHi"), std::string::npos);
  // Dropping the brief before any turn has the same effect as having used it: the message comes
  // back unchanged.
  hold_agent_brief("brief-3", "codex", std::nullopt);
  drop_agent_brief("brief-3");
  EXPECT_EQ(wrap_with_agent_brief("brief-3", "Hi"), "Hi");
}

// One argument object is changed step by step, so each refusal also shows which check comes first.
TEST(AcpAgentStart, RefusesWhatItCannotStart) {
  TerminalService terminals;
  Sandbox box;
  // The capital letter matters: agent ids are matched exactly, and "Codex" is not "codex".
  AgentStartArgs a{.id = "start-refusals", .agent = "Codex", .cwd = box.root.string()};
  EXPECT_EQ(agent_start(terminals, box.root, a).error().sentence, "Unknown agent: Codex");
  a.agent = "claude";
  EXPECT_EQ(agent_start(terminals, box.root, a).error().sentence, "Claude Code starts in a terminal (spawn_session).");
  a.agent = "qwen";
  EXPECT_EQ(agent_start(terminals, box.root, a).error().sentence,
            "Qwen Code runs tools without asking for approval: only the person can start it.");
  // The person flag is still not set, yet the sentence changes. The Orchestrator check therefore
  // comes before the one about approval.
  a.queen = true;
  EXPECT_EQ(agent_start(terminals, box.root, a).error().sentence, "Qwen Code cannot run the Orchestrator.");
  a.agent = "gemini";
  // Without a launch context there is no Orchestrator folder. Gemini gets past the agent checks
  // above and stops here, so no process is started.
  clear_launch_context();
  EXPECT_EQ(agent_start(terminals, box.root, a).error().sentence, "The Orchestrator's folder is not set up.");
}

// A role whose model comes from Ondrel does not start an ACP agent: one set
// to Ondrel's models, and one whose model depends on the catalog when the
// team's catalog offers that model. The helper flag has nothing to do with it.
TEST(AcpAgentStart, RolesOnOndrelModelsAreRefused) {
  TerminalService terminals;
  testing::StandinWorld w;
  // A catalog cached earlier in this process could otherwise answer in place of the one served
  // below.
  clear_catalog_cache();
  // The catalog offers just open-coder. That is what separates the role by-model, which names it,
  // from other-model, which names my-model.
  Json models = Json::array({Json{{"id", "open-coder"},
                                  {"display_name", "Open Coder"},
                                  {"vendor", "Mistral"},
                                  {"status", "available"},
                                  {"hosts", {{{"provider", "h"}, {"host_country", "DE"}}}}}});
  Json body{
      {"contract", "local-read/1"},
      {"kind", "cloud.models.catalog"},
      {"verified", true},
      {"models_subscription", true},
      {"catalog",
       {{"schema", "ondrel.cloud.model-catalog/v1"}, {"gateway_paths", {"anthropic-messages"}}, {"models", models}}}};
  w.scenario(
      {{"routes",
        Json::array({{{"kind", "cloud.models.catalog"}, {"method", "GET"}, {"path", "/v1/local/models/catalog"}}})},
       {"route_bodies", {{"cloud.models.catalog", {{"body", body.dump()}}}}}});
  // The name is set to the id, so the expected sentences can quote the id.
  auto role = [](const char* id, const char* model, std::optional<ModelSource> source, bool helpers) {
    Role r;
    r.id = id;
    r.name = id;
    r.model = model;
    r.source = source;
    r.cloud = helpers;
    return r;
  };
  RoleRegistry reg;
  reg.roles = {role("on-ondrel", "", ModelSource::ondrel, false), role("by-model", "open-coder", std::nullopt, false),
               role("own", "open-coder", ModelSource::own, false), role("other-model", "my-model", std::nullopt, false),
               role("helpers", "", std::nullopt, true)};
  // The roles must be saved under the same data folder that agent_start is given below, as only
  // the role id is passed to it.
  ASSERT_TRUE(save_roles_registry(w.data, reg));
  // The sentence is cut in two because by-model has " or one of its models" between the halves,
  // while on-ondrel joins them directly.
  const std::string head =
      "runs on a model from Ondrel, and Ondrel cannot serve it for this session (Ondrel models are "
      "not available for Gemini CLI yet), so it did not start. Choose \u201cYour subscription\u201d";
  const std::string tail =
      " for it under Settings \u203a Roles, or start it again when models from Ondrel are available.";
  struct Case {
    const char* role;
    std::string refusal;  // empty: not refused for its model
  };
  // own and by-model name the same model and differ only in their source: choosing one's own
  // source lifts the refusal. helpers has the cloud flag but no model, and is not refused for its
  // model either.
  const Case cases[] = {
      {"on-ondrel", "The role \u201con-ondrel\u201d " + head + tail},
      {"by-model", "The role \u201cby-model\u201d " + head + " or one of its models" + tail},
      {"own", ""},
      {"other-model", ""},
      {"helpers", ""},
  };
  for (const auto& c : cases) {
    AgentStartArgs a{.id = std::string("model-") + c.role, .agent = "gemini", .cwd = w.app.string(), .role = c.role};
    a.person = true;
    auto started = agent_start(terminals, w.data, a);
    if (started) acp_stop(a.id);
    // Roles that are not refused may start or may fail for another reason, such as no gemini
    // program on the machine. Only the wording about Ondrel's models is ruled out, and a session
    // that did start is stopped first.
    if (c.refusal.empty())
      EXPECT_TRUE(started || !started.error().sentence.contains("model from Ondrel"))
          << c.role << ": " << started.error();
    else EXPECT_EQ(started.error().sentence, c.refusal);
  }
}

TEST(AcpAgentStart, StartsAnAgentFromThePathAndRegistersIt) {
  TerminalService terminals;
  Sandbox box;
  // "gemini" on the PATH is the test agent.
  const std::string agent = std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/acp/agent.mjs";
  // With exec, node replaces the shell, so the started process is the agent itself and not a
  // wrapper around it. The scenario path is read from the environment when the script runs.
  box.write("bin/gemini", "#!/bin/sh\nexec node '" + agent + "' \"$ACP_SCENARIO\"\n");
  std::filesystem::permissions(box.path("bin/gemini"), std::filesystem::perms::owner_all);
  box.write("scenario.json", R"({"turns":[{"updates":[]}]})");
  // The login shell puts it on the PATH.
  box.write(".bash_profile", "export PATH='" + box.path("bin").string() + "':\"$PATH\"\n");
  // Bash reads .bash_profile from HOME when it runs as a login shell, so both variables are needed
  // for the PATH line above to take effect.
  box.set_env("HOME", box.root.string());
  box.set_env("SHELL", "/bin/bash");
  box.set_env("ACP_SCENARIO", box.path("scenario.json").string());
  box.set_env("ACP_LOG", box.path("agent.log").string());
  // Has to come after the variables are set and before the start; a login environment cached
  // earlier would not contain the sandbox's bin folder.
  reset_login_env_cache();
  register_agent_driver(std::make_shared<AcpDriver>());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool turn_over = false;
  };
  // The sink holds its own share of this state, so the state stays alive for as long as the sink
  // is installed.
  auto seen = std::make_shared<Seen>();
  set_acp_event_sink([seen](std::string_view, const Json& p) {
    std::lock_guard lk(seen->mu);
    if (p["event"]["type"] == "turn_end") seen->turn_over = true;
    seen->cv.notify_all();
  });

  // The companion's last agents list says gemini has its hooks.
  (void)agents_from_companion(
      std::string(R"({"kind":"agents.list","agents":[{"id":"gemini","name":"Gemini CLI","installed":true,)"
                  R"("sign_in":{"state":"unknown"},"ondrel":{"hooks":"installed"}}]})"),
      AgentProbeEnv{.home = box.root});

  AgentStartArgs a{
      .id = "start-road", .agent = "gemini", .cwd = box.mkdir("p").string(), .prompt = "  Hello  ", .person = true};
  auto started = agent_start(terminals, box.root, a);
  ASSERT_TRUE(started.has_value()) << started.error();
  // This is the agent's own session id. The driver, plan and stop calls below use the caller's id,
  // start-road.
  EXPECT_EQ((*started)["agent_session_id"], "sess-1");
  EXPECT_TRUE((*started)["pid"].is_number());
  EXPECT_TRUE(running_agent_driver("start-road").has_value());
  // Its attach plan reads the hooks the companion reported.
  auto plan = attach_plan_of("start-road");
  ASSERT_TRUE(plan.has_value());
  // The companion's report of installed hooks is not taken as proof: the plan still says they are
  // not verified.
  EXPECT_EQ(plan->hooks.value, "Not verified");
  EXPECT_EQ(plan->governor.value, "Not verified");
  // The first message went with the start; the driver sends it trimmed.
  {
    // The condition is tested before waiting, so a turn that ended already is not missed. Waiting
    // for the end also means the prompt has reached the agent before its log is read.
    std::unique_lock lk(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lk, std::chrono::seconds(90), [&] { return seen->turn_over; }));
  }
  std::string log = box.read("agent.log");
  EXPECT_NE(log.find(R"("prompt":[{"type":"text","text":"Hello"}])"), std::string::npos);
  EXPECT_NE(log.find(R"("mcpServers":[)"), std::string::npos);

  // Files without a message start no turn: the start only opens the session.
  const auto notes = box.write("notes.txt", "x");
  AgentStartArgs files{
      .id = "start-files", .agent = "gemini", .cwd = box.path("p").string(), .person = true, .files = {notes.string()}};
  ASSERT_TRUE(agent_start(terminals, box.root, files).has_value());
  remove_agent_session("start-files");
  acp_stop("start-files");
  // Both sessions write to the same log, so the file's name must be absent from all of it.
  EXPECT_EQ(box.read("agent.log").find("notes.txt"), std::string::npos) << box.read("agent.log");

  // An empty role is accepted for a known agent. In the next call the role x does not exist
  // either, but the agent is what gets reported.
  EXPECT_TRUE(set_agent_role(box.root, "start-road", "gemini", "").has_value());
  EXPECT_EQ(set_agent_role(box.root, "start-road", "nobody", "x").error(), "Unknown agent: nobody");
  remove_agent_session("start-road");
  acp_stop("start-road");
  // The sink and the login environment are shared by the whole process. Clearing them keeps later
  // tests from reporting into this one or using the PATH of a sandbox that is gone.
  set_acp_event_sink({});
  reset_login_env_cache();
}

}  // namespace
}  // namespace ondrel::acp

/*
 * Follows an attach plan from decision to files to stored answer. choose_hook_set compares the
 * hooks a person already has with the app's set and fills in only the gaps; the proxy functions
 * decide whether a session's requests go through the local proxy; plan_claude_attach then writes
 * the settings and MCP files, and attach_notes gives the same kind of plan as JSON values. The
 * plan store and commands are asked last for what was decided. The file tests share PlanFixture,
 * whose sandbox also stands in for the home folder.
 */
#include "features/attach/attach_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "app_api/dispatch.hpp"
#include "features/attach/attach_commands_logic.hpp"
#include "features/attach/plan_store.hpp"
#include "features/attach/proxy_route.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

namespace {

using HookMap = std::map<std::string, std::set<std::string>>;

SettingsScan scan_with(HookMap hooks) {
  SettingsScan s;
  // The kind is what follows the first blank: PreToolUse hook rewrite gives hook rewrite. This
  // must come before the move below, which empties the map.
  for (const auto& [key, tools] : hooks) s.kinds.insert(key.substr(key.find(' ') + 1));
  s.hooks = std::move(hooks);
  return s;
}

// Keeps the order of the list, so a comparison also checks the order of the entries.
std::vector<std::string> labels(const HookList& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(hook_entry_label(p));
  return out;
}

// A proxy note that choose_hook_set has to pass on unchanged; the cases compare it whole.
const AttachPart kProxy{false, "Off", "no proxy", true};

}  // namespace

TEST(AttachDecision, HookSetCases) {
  const std::optional<std::string> found = "/usr/bin/ondrel";
  // This record knows a governor profile and the variable that selects it. With it, a person who
  // has only the standard hooks gets the governor for the session, as with_profile below shows.
  CapabilityRecord armed{{"standard", "governor"}, "ONDREL_HOOK_PROFILE", std::nullopt, std::nullopt, true};
  struct Case {
    const char* name;
    std::optional<std::string> companion;
    SettingsScan scan;
    CapabilityRecord caps;
    const char* hooks_value;
    const char* governor_value;
    // The full set has 8 entries, the ones the covering scan lists. With govern at SessionStart
    // and rewrite for every tool already there, two drop out and 8 - 2 = 6 are added. Without a
    // companion there is no program to run them, so nothing is added.
    size_t entries;
    // True also when nothing is added but the person's own hooks cover the tools. Partly counts as
    // not on.
    bool hooks_on;
  } cases[] = {
      {"nothing at all", std::nullopt, {}, {}, "Off", "Off", 0, false},
      {"companion, no hooks of the person", found, {}, {}, "Session", "Session", 8, true},
      {"governor already covers all",
       found,
       scan_with({{"PostCompact hook govern", {".*"}},
                  {"PostToolUse hook govern", {".*"}},
                  {"PostToolUse hook observe", {".*"}},
                  {"PreCompact hook govern", {".*"}},
                  {"PreToolUse hook rewrite-enforce", {".*"}},
                  {"PreToolUse hook write-guard", {".*"}},
                  {"SessionEnd hook observe", {".*"}},
                  {"SessionStart hook govern", {".*"}}}),
       {},
       "Your setup",
       "Your setup",
       0,
       true},
      {"governor leaves some out",
       found,
       scan_with({{"SessionStart hook govern", {".*"}}, {"PreToolUse hook rewrite", {".*"}}}),
       {},
       "Your setup + session",
       "Your setup",
       6,
       true},
      {"governor, no companion",
       std::nullopt,
       scan_with({{"SessionStart hook govern", {".*"}}, {"PreToolUse hook rewrite", {".*"}}}),
       {},
       "Your setup",
       "Your setup",
       0,
       true},
      {"standard hooks, no profile",
       found,
       scan_with({{"PreToolUse hook rewrite", {"Bash", "Read"}}}),
       {},
       "Your setup + session",
       "Off · your global standard setup",
       3,
       true},
      {"standard hooks, armed profile", found, scan_with({{"PreToolUse hook rewrite", {"Bash", "Read"}}}), armed,
       "Your setup + session", "Session", 8, true},
      {"standard hooks cover only Bash, no companion",
       std::nullopt,
       scan_with({{"PreToolUse hook rewrite", {"Bash"}}}),
       {},
       "Partly",
       "Off · your global standard setup",
       0,
       false},
      {"standard hooks with every tool, no companion",
       std::nullopt,
       scan_with({{"PreToolUse hook rewrite", {".*"}}}),
       {},
       "Your setup",
       "Off · your global standard setup",
       0,
       true},
  };
  for (const auto& c : cases) {
    auto choice = choose_hook_set(c.companion, c.scan, "s1", AttachMode::Unset, c.caps, {{"P", "1"}}, kProxy);
    EXPECT_EQ(choice.plan.hooks.value, c.hooks_value) << c.name;
    EXPECT_EQ(choice.plan.hooks.on, c.hooks_on) << c.name;
    EXPECT_EQ(choice.plan.governor.value, c.governor_value) << c.name;
    EXPECT_EQ(choice.additions.hooks.size(), c.entries) << c.name << ": " << join_entry_labels(choice.additions.hooks);
    EXPECT_EQ(choice.plan.proxy, kProxy) << c.name;
    EXPECT_EQ(choice.identity_env, (EnvPairs{{"ONDREL_SESSION_ID", "s1"}})) << c.name;
  }

  // Only Bash is matched by the person's hook, so the note must name the three other tools that go
  // past it.
  auto partly = choose_hook_set(std::nullopt, scan_with({{"PreToolUse hook rewrite", {"Bash"}}}), "s1",
                                AttachMode::Unset, {}, {}, kProxy);
  EXPECT_NE(partly.plan.hooks.why.find("Native Read, Grep, Glob pass no Ondrel hook"), std::string::npos);

  auto standard = choose_hook_set(found, scan_with({{"PreToolUse hook rewrite", {"Bash", "Read"}}}), "s1",
                                  AttachMode::Unset, {}, {}, kProxy);
  // The person's rewrite hook already takes Bash and Read, so the added one matches only Grep and
  // Glob. Matching the first two again would run two rewrite hooks on one call.
  EXPECT_EQ(labels(standard.additions.hooks),
            (std::vector<std::string>{"PostToolUse SendMessage (observe)", "PreToolUse Grep|Glob (rewrite-enforce)",
                                      "SessionEnd (observe)"}));
  EXPECT_NE(standard.plan.hooks.why.find("(hook rewrite)"), std::string::npos);

  auto with_profile = choose_hook_set(found, scan_with({{"PreToolUse hook rewrite", {".*"}}}), "s1", AttachMode::Unset,
                                      armed, {{"P", "1"}}, kProxy);
  // The caller's own variables stay and come first; the profile variable is added behind them.
  EXPECT_EQ(with_profile.env, (EnvPairs{{"P", "1"}, {"ONDREL_HOOK_PROFILE", "governor"}}));
  EXPECT_NE(with_profile.plan.governor.why.find("(ONDREL_HOOK_PROFILE=governor)"), std::string::npos);
}

TEST(AttachDecision, McpModeAndDrift) {
  const std::optional<std::string> found = "/usr/bin/ondrel";
  SettingsScan user_scope;
  // A server the person has set up themselves is reported with its scope, and the plan then
  // carries no server of its own.
  user_scope.mcp_scope = "user";
  auto yours = choose_hook_set(std::nullopt, user_scope, "s1", AttachMode::Unset, {}, {}, kProxy);
  EXPECT_EQ(yours.plan.mcp.value, "Your setup");
  EXPECT_NE(yours.plan.mcp.why.find("(user scope)"), std::string::npos);
  EXPECT_FALSE(yours.mcp_server);

  struct Case {
    std::optional<std::string> companion;
    // What was asked for and what the plan settles on. They differ when Replace is asked for
    // without a companion, which falls back to Hybrid with a reason of its own, and when nothing
    // was asked for.
    AttachMode chosen, planned;
    const char* why_start;
  } cases[] = {
      {found, AttachMode::Unset, AttachMode::Replace, "Replace is the default with Ondrel"},
      {found, AttachMode::Replace, AttachMode::Replace, "Native Grep and Glob are denied"},
      {found, AttachMode::Hybrid, AttachMode::Hybrid, "Ondrel's tools and hooks next to the native ones."},
      {std::nullopt, AttachMode::Replace, AttachMode::Hybrid, "Replace needs the ondrel MCP server"},
      {std::nullopt, AttachMode::Unset, AttachMode::Hybrid, "Ondrel's tools and hooks next to the native ones."},
  };
  for (const auto& c : cases) {
    auto choice = choose_hook_set(c.companion, {}, "s1", c.chosen, {}, {}, kProxy);
    EXPECT_EQ(choice.plan.mode, c.planned);
    EXPECT_TRUE(choice.plan.mode_why.starts_with(c.why_start)) << choice.plan.mode_why;
    // The denial follows the planned mode and not the chosen one. Denying native search after a
    // fall back to Hybrid would leave the session with no search tool.
    EXPECT_EQ(choice.additions.deny_native_search, c.planned == AttachMode::Replace);
    EXPECT_EQ(choice.additions.allow_ctx_tools, c.companion.has_value());
  }

  // The version in the record is compared with the one the hook set was made with, 3.12.17. The
  // same version gives no note; another one gives a sentence naming both.
  CapabilityRecord same{{}, {}, {}, "3.12.17", true}, newer{{}, {}, {}, "3.13.0", true};
  EXPECT_EQ(choose_hook_set(found, {}, "s1", AttachMode::Unset, same, {}, kProxy).plan.drift, std::nullopt);
  EXPECT_EQ(choose_hook_set(found, {}, "s1", AttachMode::Unset, newer, {}, kProxy).plan.drift,
            "Ondrel 3.13.0 is installed; the app's hook set was made with 3.12.17. The next app update brings the set "
            "for 3.13.0.");
}

TEST(ProxyRoute, LocalPortAndTerminalRoute) {
  struct Case {
    const char* url;
    // Only plain http to a loopback name counts, with or without a path. A plus sign and leading
    // zeros are read as part of the number, so 008123 is 8123, but a lone plus is no port. Numbers
    // past 65535 are refused, the twenty-digit one included, and do not wrap.
    std::optional<uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:8123", 8123},
      {"  http://localhost:8123/v1 ", 8123},
      {"http://[::1]:8123", 8123},
      {"http://localhost:+8123", 8123},
      {"https://127.0.0.1:8123", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"http://127.0.0.1:008123", 8123},
      {"http://127.0.0.1:+", std::nullopt},
      {"http://127.0.0.1:99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_proxy_port(c.url), c.port) << c.url;

  ProxyCheck ok{"", true, 8123, false};
  // The session's own base URL says localhost and the check found port 8123, so both mean the same
  // proxy and the route is taken. The variable is then written with 127.0.0.1.
  auto routed = decide_proxy_route(ok, std::nullopt, "http://localhost:8123", false, "s1", "queen", "this computer");
  EXPECT_TRUE(routed.routed);
  EXPECT_EQ(routed.env, (EnvPairs{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:8123"},
                                  {"ANTHROPIC_CUSTOM_HEADERS", "x-ondrel-session-id: s1\nx-ondrel-agent-id: queen"}}));
  // An agent id with a blank is replaced by the word session, and the route stays.
  EXPECT_EQ(decide_proxy_route(ok, std::nullopt, std::nullopt, false, "s1", "a b", "here").env[1].second,
            "x-ondrel-session-id: s1\nx-ondrel-agent-id: session");
  // Port 9000 is not the proxy that was checked, so the person's own URL is left alone and no
  // variable is set.
  auto foreign = decide_proxy_route(ok, std::nullopt, "http://localhost:9000", false, "s1", "r", "here");
  EXPECT_EQ(foreign.note.value, "Not via proxy");
  EXPECT_TRUE(foreign.env.empty());
  // A session id with a blank has no replacement, unlike an agent id: without a usable one the
  // route is given up.
  auto no_id = decide_proxy_route(ok, std::nullopt, std::nullopt, false, "a b", "r", "here");
  EXPECT_EQ(no_id.note.why,
            "This session has no id Ondrel can attribute. Claude goes to its provider directly with its own sign-in.");
  EXPECT_EQ(decide_proxy_route(ok, std::nullopt, std::nullopt, true, "s1", "r", "here").note.value, "Not attributed");
}

TEST(ProxyRoute, ModelAccessRoute) {
  // One input is changed step by step, so each answer below depends on the fields set before it;
  // the order of the steps matters.
  ModelAccessRouteInput in;
  in.session_id = "s1";
  in.verified = true;
  in.port = 8123;
  // The line end is cut off before the session header is joined on with a single newline. Left in,
  // it would put an empty line between the two.
  in.own_headers = "x-team: blue\r\n";
  auto session = route_with_model_access(in);
  EXPECT_EQ(session.note.value, "Session");
  EXPECT_EQ(session.env, (EnvPairs{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:8123"},
                                   {"ANTHROPIC_CUSTOM_HEADERS", "x-team: blue\nx-ondrel-session-id: s1"}}));
  // The two names in the list come back joined by a semicolon at the end of the note.
  in.access = ModelAccess{"Anthropic", {"key", "base"}, true};
  auto keyed = route_with_model_access(in);
  EXPECT_TRUE(keyed.note.why.ends_with(". Unverified: key; base")) << keyed.note.why;
  in.session_id = "a b";
  EXPECT_TRUE(route_with_model_access(in).env.empty());
  in.access.reset();
  in.session_id = "s1";
  // A base URL that already points at the local proxy is the person's own setup; one that leads
  // elsewhere turns the route off.
  in.base_url = "http://localhost:8123";
  EXPECT_EQ(route_with_model_access(in).note.value, "Your setup");
  in.base_url = "https://api.example";
  EXPECT_EQ(route_with_model_access(in).note.value, "Off");
  // The URL has to go first, or the answer would be about that URL and not about the proxy that
  // was not verified.
  in.base_url.reset();
  in.verified = false;
  auto none = route_with_model_access(in);
  EXPECT_TRUE(none.note.retry);
  EXPECT_TRUE(none.env.empty());
}

// A plan made for a folder with the companion found and its files written.
struct PlanFixture {
  Sandbox sb;
  ClaudeAttachInput in;
  PlanFixture() {
    // The home folder is an empty one beside the project, so nothing from the real home gets into
    // a plan. HomeFolderPinsNoProject later uses it as the session's folder.
    sb.set_env("HOME", sb.mkdir("home").string());
    sb.mkdir("data");
    sb.mkdir("proj/.git");
    in.base_settings = sb.path("data/claude-hooks.json");
    in.session_id = "s1";
    in.folder = sb.path("proj").string();
    // The tests on this fixture compare the path only as text inside commands; no companion is
    // run.
    in.companion = "/usr/bin/ondrel";
  }
};

TEST(AttachPlanFiles, NamesAreStableAndFilesPrivate) {
  PlanFixture f;
  f.in.mode = AttachMode::Hybrid;
  auto first = plan_claude_attach(f.in);
  EXPECT_TRUE(std::regex_match(first.settings_path.filename().string(),
                               std::regex("claude-hooks-qv-hybrid-[0-9a-f]{16}\\.json")))
      << first.settings_path;
  // The same input must give the same name, so repeated starts reuse one file and do not pile up
  // new ones.
  EXPECT_EQ(plan_claude_attach(f.in).settings_path, first.settings_path);
  EXPECT_EQ(mode_of(first.settings_path), 0600);
  ASSERT_TRUE(first.mcp_config_path);
  EXPECT_TRUE(std::regex_match(first.mcp_config_path->filename().string(),
                               std::regex("claude-hooks-qv-mcp-[0-9a-f]{16}\\.json")));
  EXPECT_EQ(mode_of(*first.mcp_config_path), 0600);
  Json mcp = Json::parse(read_text(*first.mcp_config_path));
  // The folder is given to the server under both names, and the session's own environment carries
  // the first of them as well.
  EXPECT_EQ(mcp["mcpServers"]["ondrel"]["env"]["ONDREL_PROJECT_ROOT"], f.in.folder);
  EXPECT_EQ(mcp["mcpServers"]["ondrel"]["env"]["CLAUDE_PROJECT_DIR"], f.in.folder);
  EXPECT_EQ(first.env.back(), (std::pair<std::string, std::string>{"ONDREL_PROJECT_ROOT", f.in.folder}));

  Json settings = Json::parse(read_text(first.settings_path));
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"], "/usr/bin/ondrel hook govern");
  EXPECT_EQ(settings["permissions"]["allow"].size(), 17u) << "no mcp__ondrel without acceptEdits";

  // Other base settings give another file name, so a session using the earlier file does not have
  // it changed under it. Unknown keys such as mine are carried over.
  f.sb.write("data/claude-hooks.json", R"({"permissions":{"defaultMode":"acceptEdits"},"mine":1})");
  auto accept = plan_claude_attach(f.in);
  EXPECT_NE(accept.settings_path, first.settings_path);
  Json merged = Json::parse(read_text(accept.settings_path));
  EXPECT_EQ(merged["mine"], 1);
  EXPECT_EQ(merged["permissions"]["allow"].back(), "mcp__ondrel");

  // The helper is written only for the access labelled Ondrel balance. With the other label it is
  // left out, though key_helper is still set.
  f.in.access = ModelAccess{"Ondrel balance", {}, true};
  f.in.key_helper = "ondrel gateway key";
  EXPECT_EQ(Json::parse(read_text(plan_claude_attach(f.in).settings_path))["apiKeyHelper"], "ondrel gateway key");
  f.in.access->label = "Anthropic";
  EXPECT_FALSE(Json::parse(read_text(plan_claude_attach(f.in).settings_path)).contains("apiKeyHelper"));
}

// Every start writes its files whole through a temporary name and a rename,
// also when the same text is there already: a file of other text, one others
// may read and a link at the name are replaced, and no temporary file stays.
// A folder that is missing is made first.
TEST(AttachPlanFiles, EveryStartWritesTheFilesAgain) {
  PlanFixture f;
  const auto path = plan_claude_attach(f.in).settings_path;
  const std::string text = read_text(path);
  // A rename puts a new file at the name, so the inode changes; writing into the old file would
  // keep it. lstat looks at the name itself and does not follow a link.
  const auto inode = [&] {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  EXPECT_EQ(plan_claude_attach(f.in).settings_path, path);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(read_text(path), text);

  // Two characters go and two are added, so the length stays the same: 100 would become 98 + 2.
  // Comparing sizes alone would not notice the difference.
  const std::string edited = text.substr(0, text.size() - 2) + " }";
  for (const std::string how : {"other text", "readable by others", "a link"}) {
    SCOPED_TRACE(how);
    std::filesystem::remove(path);
    if (how == "a link") {
      write_text(f.sb.path("elsewhere.json"), text);
      std::filesystem::create_symlink(f.sb.path("elsewhere.json"), path);
    } else {
      // Each round has one thing wrong: other text with the right mode 0600, or the right text
      // with mode 0644. In the link round the text behind the link is right too, so only the link
      // is at fault.
      write_text(path, how == "other text" ? edited : text);
      ::chmod(path.c_str(), how == "other text" ? 0600 : 0644);
    }
    EXPECT_EQ(plan_claude_attach(f.in).settings_path, path);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_text(path), text);
    EXPECT_EQ(mode_of(path), 0600);
  }
  for (const auto& e : std::filesystem::directory_iterator(f.sb.path("data")))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // Works on a copy, as only the folder changes. The text must equal the earlier one, so it does
  // not depend on where the file lies.
  ClaudeAttachInput in = f.in;
  in.base_settings = f.sb.path("made/here/claude-hooks.json");
  auto made = plan_claude_attach(in);
  EXPECT_EQ(made.settings_path.parent_path(), f.sb.path("made/here"));
  EXPECT_EQ(read_text(made.settings_path), text);
}

// The base file's deny rules stay as they are, whatever tools the session's
// Claude Code knows; the native search ones are added after them.
TEST(AttachPlanFiles, DenyRulesOfTheBaseFileStay) {
  PlanFixture f;
  // The raw string needs the delimiter j because the rule for .env has a closing bracket followed
  // by a quote, which would end a plain one. The number 7 is no rule, yet it has to come through
  // as well.
  f.sb.write("data/claude-hooks.json",
             R"j({"permissions":{"defaultMode":"auto","deny":["EnterPlanMode","MultiEdit","MultiEdit(**/.env)",7]}})j");
  Json settings = Json::parse(read_text(plan_claude_attach(f.in).settings_path));
  // The mode is unset and a companion is there, so the plan is Replace; that is why Grep and Glob
  // are added.
  EXPECT_EQ(settings["permissions"]["deny"],
            Json::parse(R"j(["EnterPlanMode","MultiEdit","MultiEdit(**/.env)",7,"Grep","Glob"])j"));
  EXPECT_EQ(settings["permissions"]["defaultMode"], "auto");
}

TEST(AttachPlanFiles, HomeFolderPinsNoProject) {
  PlanFixture f;
  // Pinning the home folder would make everything in it one project. The MCP file therefore has a
  // fixed name without a hash, and no project variable is set.
  f.in.folder = f.sb.path("home").string();
  auto r = plan_claude_attach(f.in);
  EXPECT_TRUE(r.plan.mcp.why.ends_with("Start the session in a project folder."));
  ASSERT_TRUE(r.mcp_config_path);
  EXPECT_EQ(r.mcp_config_path->filename(), "ondrel-mcp.json");
  for (const auto& [name, value] : r.env) EXPECT_NE(name, "ONDREL_PROJECT_ROOT");
}

TEST(AttachPlanFiles, UnwritableFolderGivesNotesNotAFailure) {
  PlanFixture f;
  // Both ways of failing must give this same answer: no paths, and notes that carry the reason, so
  // the session can still start without the files.
  auto check = [](const ClaudeAttachResult& r) {
    EXPECT_TRUE(r.settings_path.empty());
    EXPECT_EQ(r.plan.hooks.value, "Off");
    EXPECT_TRUE(r.plan.hooks.why.starts_with("The app could not write the session's settings: ")) << r.plan.hooks.why;
    EXPECT_EQ(r.plan.governor.why, "Runs in Ondrel's hooks.");
    EXPECT_TRUE(r.plan.mcp.why.starts_with("The app could not write the MCP config: "));
    EXPECT_FALSE(r.mcp_config_path);
  };
  // A base settings file whose "folder" is a file: no one can write there.
  f.sb.write("not-a-folder", "");
  ClaudeAttachInput in = f.in;
  in.base_settings = f.sb.path("not-a-folder/claude-hooks.json");
  check(plan_claude_attach(in));
  if (::geteuid() == 0) return;  // root writes into read-only folders
  ::chmod(f.sb.path("data").c_str(), 0500);
  // Mode 0500 lets the folder be read and entered but not written. It is set back before the
  // checks, so the folder can be written and emptied again whatever they find.
  auto r = plan_claude_attach(f.in);
  ::chmod(f.sb.path("data").c_str(), 0700);
  check(r);
}

TEST(AttachPlanFiles, RovurAndRights) {
  PlanFixture f;
  // The mode is left unset and a companion is there, which would otherwise give Replace; for a
  // queen the plan settles on Hybrid.
  f.in.queen = true;
  auto queen = plan_claude_attach(f.in);
  EXPECT_EQ(queen.plan.mode, AttachMode::Hybrid);
  EXPECT_NE(std::find(queen.env.begin(), queen.env.end(),
                      std::pair<std::string, std::string>{"ONDREL_AGENT_ROLE", "queen"}),
            queen.env.end());
  f.in.queen = false;
  // The input is reused, so queen is switched off first and the rights hook is seen without it.
  f.in.rights = true;
  auto rights = plan_claude_attach(f.in);
  EXPECT_TRUE(rights.rights_hook);
  EXPECT_TRUE(rights.plan.hooks.why.ends_with("(rights)."));
}

TEST(AttachPlanStore, CommandsAnswerFromTheStore) {
  // Declared before the dispatcher, so it is destroyed after the commands that were registered
  // with it.
  TerminalService terminals;
  Dispatcher d;
  register_every_command(d, terminals);
  EXPECT_EQ(call_command(d, "ondrel_attach", {{"id", "never-started"}}).text, "null");
  AttachPlan first;
  first.mode = AttachMode::Hybrid;
  first.session_id = "s-store";
  store_attach_plan("s-store", first);
  AttachPlan second = first;
  second.mode = AttachMode::Replace;
  second.proxy = {true, "Session", "why", false};
  // Storing under an id that is already there replaces the plan; the answers below have to come
  // from the second one.
  store_attach_plan("s-store", second);
  Json answer = call_command(d, "ondrel_attach", {{"id", "s-store"}}).value();
  EXPECT_EQ(answer["mode"], "replace");
  // Compared as text, so the names and the order of the fields are fixed too.
  EXPECT_EQ(answer["proxy"].dump(), R"({"on":true,"value":"Session","why":"why","retry":false})");
  EXPECT_TRUE(answer["calls"].is_null());
  EXPECT_EQ(attached_session_lookup("s-store"), second.proxy);
  // A plan that was never given a mode cannot be turned into JSON and gives an error, not a
  // made-up mode.
  EXPECT_EQ(attach_plan_json(AttachPlan{}).error(), "the enum variant Mode::Unset cannot be serialized");

  // The name is trimmed before it is kept, and it comes last in the session's identity variables.
  EXPECT_EQ(call_command(d, "session_name", {{"id", "s-store"}, {"name", " named "}}).text, "null");
  EXPECT_EQ(session_identity_env("s-store").back().second, "named");
}

TEST(AttachCommands, ModeOfferAndClaudeVersion) {
  Sandbox sb;
  sb.set_env("HOME", sb.mkdir("home").string());
  // PATH holds one empty folder, so an ondrel installed on this computer is not found and the
  // first answer is the same everywhere.
  sb.set_env("PATH", sb.mkdir("bin").string());
  auto folder = sb.mkdir("proj");
  EXPECT_EQ(mode_offer_body(sb.path("claude"), sb.path("state.json"), folder).dump(),
            R"({"replace":false,"why":"Install Ondrel on this computer to use Replace."})");
  // A server named in the project's own configuration is enough to offer Replace, with no
  // companion on the PATH.
  sb.write("proj/.mcp.json", R"({"mcpServers":{"ondrel":{}}})");
  EXPECT_EQ(mode_offer_body(sb.path("claude"), sb.path("state.json"), folder).dump(), R"({"replace":true,"why":""})");

  // Builds the result of a program that ended by itself, so the cases can vary the exit code and
  // the text without starting one.
  auto run = [](int code, std::string out) {
    process::TimedRun r;
    r.status.exited = true;
    r.status.code = code;
    r.out = std::move(out);
    return std::expected<process::TimedRun, std::string>(r);
  };
  EXPECT_EQ(claude_version_line(run(0, "\n 2.1.3 (Claude Code) \n")), "2.1.3 (Claude Code)");
  // The line is chosen by the words Claude Code in either case, not by its place: the bare number
  // comes first and is passed over. A number alone, other text or a failing exit code is taken as
  // claude not being there.
  EXPECT_EQ(claude_version_line(run(0, "2.1.3\n2.1.3 (claude code)\n")), "2.1.3 (claude code)");
  EXPECT_EQ(claude_version_line(run(0, "\n  2.1.3\n")).error().sentence, "claude not found on the login PATH");
  EXPECT_EQ(claude_version_line(run(0, "usage: claude\n")).error().sentence, "claude not found on the login PATH");
  EXPECT_EQ(claude_version_line(run(1, "2.1.3 (Claude Code)")).error().sentence, "claude not found on the login PATH");
  // When the run itself failed, its own sentence is passed on and not replaced by the one about
  // the PATH.
  EXPECT_EQ(claude_version_line(std::unexpected(Failure("timed out after 20 s"))).error().sentence,
            "timed out after 20 s");
}

TEST(RunWithTimeout, OutputStatusAndTimeOut) {
  // An exit code other than 0 is still a result; only a run that could not start or ran out of
  // time is an error. The two streams are kept apart.
  auto ok = process::run_with_timeout(process::Command::shell("printf out; printf err >&2; exit 3"),
                                      std::chrono::seconds(10));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(ok->status.code, 3);
  // This is far more than a pipe holds, so the output has to be read while the program runs, or
  // the program would block and time out.
  auto big = process::run_with_timeout(process::Command::shell("head -c 20000000 /dev/zero"), std::chrono::seconds(30));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 20000000u) << "no output limit";
  // The background sleep inherits the output pipes and keeps them open after the shell is gone, so
  // waiting for them to close would take the full 30 seconds. The limit of 1.5 seconds is reported
  // as 2.
  auto late = process::run_with_timeout(process::Command::shell("sleep 30 & sleep 30"),
                                        std::chrono::milliseconds(1500));
  EXPECT_EQ(late.error(), Failure(ErrorCode::timed_out, "timed out after 2 s"));
  EXPECT_FALSE(process::run_with_timeout(process::Command::argv("/nonexistent/program"), std::chrono::seconds(5)));
}

TEST(AttachNotes, TerminalPlanAnswersJsonValues) {
  ProxyCheck ok{"", true, 8123, false};
  Json base = Json::parse(R"({"mine":true})");
  // The role passed in is r, but the queen flag wins: both the role variable and the agent header
  // say queen.
  auto queen = attach_notes(base, "/usr/bin/ondrel", {}, {}, "s1", AttachMode::Unset, true, "this computer", ok, "r",
                            true);
  EXPECT_EQ(queen.plan.mode, AttachMode::Hybrid);
  EXPECT_EQ(queen.identity_env.back(), (std::pair<std::string, std::string>{"ONDREL_AGENT_ROLE", "queen"}));
  EXPECT_EQ(queen.env[1].second, "x-ondrel-session-id: s1\nx-ondrel-agent-id: queen");
  EXPECT_TRUE(queen.routed);
  EXPECT_TRUE(queen.settings["mine"]);
  ASSERT_TRUE(queen.mcp_config);
  EXPECT_EQ((*queen.mcp_config)["mcpServers"]["ondrel"]["command"], "/usr/bin/ondrel");
  EXPECT_FALSE(queen.settings["permissions"].contains("deny")) << "Hybrid keeps native search";

  // An empty proxy check means no proxy was found, so the session is not routed. Without the queen
  // flag the unset mode becomes Replace, which brings the denials.
  auto worker = attach_notes(base, "/usr/bin/ondrel", {}, {}, "s1", AttachMode::Unset, false, "here", {}, "r", true);
  EXPECT_EQ(worker.plan.mode, AttachMode::Replace);
  EXPECT_EQ(worker.settings["permissions"]["deny"].dump(), R"(["Grep","Glob"])");
  // The rights hook is the last PreToolUse entry, after the ones of the hook set.
  EXPECT_EQ(worker.settings["hooks"]["PreToolUse"].back()["hooks"][0]["command"], "/usr/bin/ondrel hook rights");
  EXPECT_EQ(worker.plan.proxy.value, "Not via proxy");
  EXPECT_FALSE(worker.routed);
}

TEST(AttachPlanFiles, ALinkAtTheFileNameIsReplacedNotFollowed) {
  PlanFixture f;
  f.in.mode = AttachMode::Hybrid;
  auto first = plan_claude_attach(f.in);
  ASSERT_TRUE(first.mcp_config_path);
  // If the writer followed a link, its text would land in this file, so its content is the proof
  // at the end.
  auto outside = f.sb.write("outside.json", "precious");
  for (const auto& p : {first.settings_path, *first.mcp_config_path}) {
    // The file has to go first, since a link cannot be made at a name that exists.
    fs::remove(p);
    fs::create_symlink(outside, p);
  }
  auto again = plan_claude_attach(f.in);
  EXPECT_EQ(read_text(outside), "precious");
  for (const auto& p : {again.settings_path, *again.mcp_config_path}) {
    EXPECT_FALSE(fs::is_symlink(p)) << p;
    EXPECT_EQ(mode_of(p), 0600) << p;
  }
}

#include "features/rights/host_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/process.hpp"
#include "features/rights/prepare.hpp"
#include "features/roles/roles.hpp"
#include "support/companion_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;
namespace fs = std::filesystem;

// Kept on one line because the hook's output is read line by line; the same object spread over
// several lines would not count as a denial.
const std::string kDeny = R"({"hookSpecificOutput":{"permissionDecision":"deny"}})";

TEST(RightsHostProbe, ParsesSections) {
  const std::string commit(40, 'C');
  // The output is untidy on purpose: noise before the first marker, CRLF endings, blank lines, a
  // plus sign on the uid and an upper-case commit. The second, empty base section must not wipe
  // out the values read from the first.
  const std::string out = "noise\n@@probe\nplain\r\n" + kDeny + "\r\n\n@@base\norigin/main\n" + commit +
                          "\n\n@@uid\n+1000\n\n@@tmp\n/var/tmp/\n\n@@common\n\n/r/app/.git\n\n@@top\nsub/\n@@end\n"
                          "\n@@base\n@@features\n {\"features\":[]} \n";
  auto p = parse_rights_probe(out, "/w/app/sub/", 42, "/h/.local/share/reror-oradod/", "s1", "ab-1");
  EXPECT_TRUE(p.hook_denies);
  EXPECT_EQ(p.inputs.task, 42u);
  EXPECT_EQ(p.inputs.root, "/w/app/sub");
  EXPECT_EQ(p.inputs.sandbox, "/h/.local/share/reror-oradod/sandbox-s1");
  EXPECT_EQ(p.inputs.review, "/h/.local/share/reror-oradod/review-s1");
  EXPECT_EQ(p.inputs.base_branch, "origin/main");
  EXPECT_EQ(p.inputs.base_commit, std::string(40, 'c'));
  EXPECT_EQ(p.inputs.features_text, " {\"features\":[]} \n");
  // The uid "+1000" reads as 1000, /tmp comes first though the output does not name it, and the
  // slash ending /var/tmp/ is dropped. The folder /w/app/sub becomes -w-app-sub.
  EXPECT_EQ(p.inputs.agent_temp_folders,
            (std::vector<std::string>{"/tmp/claude-1000/-w-app-sub/ab-1", "/var/tmp/claude-1000/-w-app-sub/ab-1"}));
  ASSERT_TRUE(p.build_folder && p.cache_folder);
  EXPECT_TRUE(p.build_folder->starts_with("/h/.local/share/reror-oradod/build-app-"));
  EXPECT_TRUE(p.cache_folder->starts_with("/h/.local/share/reror-oradod/sccache-app-"));
  // The worktree key follows the repository's top, not the sub-folder.
  auto top = parse_rights_probe("@@common\n/r/app/.git\n@@top\n\n@@end\n", "/w/app", std::nullopt,
                                "/h/.local/share/reror-oradod", "s1", "a");
  // The first root, /w/app/sub, less its prefix sub/ gives /w/app, the same top as here, so
  // sessions started at different depths of a worktree share one build folder.
  EXPECT_EQ(top.build_folder, p.build_folder);
}

TEST(RightsHostProbe, WhatCannotBeDerivedStaysAbsent) {
  // Each of these is no usable uid: a sign, an exponent, nothing, a lone plus, and 4294967296,
  // which is one more than 32 bits hold.
  for (const char* uid : {"-5", "1e3", "", "4294967296", "+"}) {
    auto p = parse_rights_probe(std::string("@@uid\n") + uid + "\n@@probe\n{\"x\":1}\n", "/w", std::nullopt, "/h", "s",
                                "ab");
    EXPECT_TRUE(p.inputs.agent_temp_folders.empty()) << uid;
    EXPECT_FALSE(p.hook_denies);
  }
  auto p = parse_rights_probe("@@uid\n7\n@@tmp\n/\n@@base\nHEAD\nabc\n@@top\nx/\n", "/w", std::nullopt, "/w/base", "s",
                              "a_b");
  EXPECT_TRUE(p.inputs.agent_temp_folders.empty());  // "_" in the agent's id
  // HEAD with a three-character commit leaves both halves of the base line absent.
  EXPECT_FALSE(p.inputs.base_branch || p.inputs.base_commit);
  // A base inside the worktree gives no build or cache folder.
  p = parse_rights_probe("@@common\n/r/.git\n", "/w", std::nullopt, "/w/base", "s", "a");
  EXPECT_FALSE(p.build_folder || p.cache_folder);
  // The root folder stays "/" and holds every folder of the session.
  p = parse_rights_probe("@@common\n/r/.git\n", "/", std::nullopt, "/h", "s", "a");
  EXPECT_EQ(p.inputs.root, "/");
  EXPECT_FALSE(p.build_folder || p.cache_folder);
  // A temporary folder of "/" is left out, so only the entry under /tmp remains.
  EXPECT_EQ(
      parse_rights_probe("@@uid\n7\n@@tmp\n/\n", "/w", std::nullopt, "/h", "s", "a").inputs.agent_temp_folders.size(),
      1u);
}

// The feature list is the last section: a line in it that looks like a
// marker is part of its text and cannot stand in for the hook's answer.
TEST(RightsHostProbe, FeatureListTextStartsNoSection) {
  const std::string out = "@@probe\nplain\n@@features\n{}\n@@probe\n" + kDeny + "\n@@uid\n7\n";
  auto p = parse_rights_probe(out, "/w", 1, "/h", "s", "a");
  EXPECT_FALSE(p.hook_denies);
  EXPECT_EQ(p.inputs.features_text, "{}\n@@probe\n" + kDeny + "\n@@uid\n7\n");
  // The uid 7 stands inside the feature text here, so there is no user to name a temporary folder
  // after.
  EXPECT_TRUE(p.inputs.agent_temp_folders.empty());
}

// Whether the document names the task's feature list follows whether the
// file is there, on this computer and through the host's script alike.
TEST(RightsHostProbe, FeatureListCountsWhenTheFileIsThere) {
  Role writer;
  for (auto& r : default_roles_registry().roles)
    if (r.id == "spec_writer") writer = r;
  // The loop below expects write_until to come and go with the feature list, which only a role
  // that has it can show.
  ASSERT_TRUE(writer.profile && writer.profile->write_until);
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> place;
    // Expected for both feature_list and the profile's write_until. An empty or unreadable file
    // still counts; a folder of that name does not.
    bool listed;
    bool tested;  // t/a.py bound as the task's tests
  };
  // Run as root, the file without permissions can still be read, but its {} names no tests, so the
  // expectations hold for that account too.
  const Case cases[] = {
      {"missing", [](const Sandbox&) {}, false, false},
      {"a folder", [](const Sandbox& sb) { sb.mkdir("w/specs/42/features.json"); }, false, false},
      {"empty", [](const Sandbox& sb) { sb.write("w/specs/42/features.json", ""); }, true, false},
      {"blank", [](const Sandbox& sb) { sb.write("w/specs/42/features.json", " \n\t\n"); }, true, false},
      {"not UTF-8",
       [](const Sandbox& sb) { sb.write("w/specs/42/features.json", "{\"features\":[{\"tests\":[\"t/a\xff.py\"]}]}"); },
       true, false},
      {"not readable",
       [](const Sandbox& sb) { fs::permissions(sb.write("w/specs/42/features.json", "{}"), fs::perms::none); }, true,
       false},
      {"tests",
       [](const Sandbox& sb) { sb.write("w/specs/42/features.json", R"({"features":[{"tests":["t/a.py::x"]}]})"); },
       true, true},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const std::string dir = sb.mkdir("w").string();
    c.place(sb);
    auto here = collect_rights_inputs(dir, 42, {"/s", "/r"}, "a");
    // The tool path does not exist, so this also shows that the script reports the feature list
    // when the hook cannot be run.
    auto ran = process::run(
        process::Command::argv("bash", {"-c", rights_probe_script(dir, "/nonexistent/ondrel", 42)}));
    ASSERT_TRUE(ran) << c.name;
    auto there = parse_rights_probe(ran->out, dir, 42, "/h", "s", "a").inputs;
    // A null Json stands for "no tests binding" here and in the comparison below, so one check
    // covers both outcomes. The entry t/a.py::x binds only the part before "::", as a path under
    // the worktree.
    const Json tests = c.tested ? Json::array({dir + "/t/a.py"}) : Json();
    for (const auto& [road, in] : {std::pair{"here", here}, std::pair{"host", there}}) {
      auto doc = build_session_rights(writer, in);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->contains("feature_list"), c.listed) << c.name << " " << road;
      EXPECT_EQ((*doc)["profile"].contains("write_until"), c.listed) << c.name << " " << road;
      EXPECT_EQ(doc->at("bindings").contains("tests") ? doc->at("bindings").at("tests") : Json(), tests)
          << c.name << " " << road;
    }
  }
}

// The script run by bash in a clone, with the stand-in as the host's
// companion tool: its answer reads back as the hook's verdict, the base
// line, the repository and the feature list.
TEST(RightsHostProbe, ScriptRunInARealRepository) {
  StandinWorld w;
  w.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  // The apostrophe in the folder's name breaks any command that puts the path into the shell
  // unquoted.
  const std::string o = w.path("origin").string(), clone = w.path("it's clone").string();
  // The origin needs a commit before it is cloned; without one there is no origin/main to report
  // as the base line.
  ASSERT_EQ(std::system(("git init -q -b main " + process::shell_quote(o) + " && git -C " + process::shell_quote(o) +
                         " -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && git clone -q " +
                         process::shell_quote(o) + " " + process::shell_quote(clone) + " 2>/dev/null")
                            .c_str()),
            0);
  w.write("it's clone/specs/3/features.json", R"({"features":[{"tests":["t/a.py::x"]}]})");
  auto script = rights_probe_script(clone, (w.bin / "ondrel").string(), 3);
  auto ran = process::run(process::Command::argv("bash", {"-c", script}));
  ASSERT_TRUE(ran);
  auto p = parse_rights_probe(ran->out, clone, 3, w.path("base").string(), "s1", "ab");
  EXPECT_TRUE(p.hook_denies) << ran->out;
  EXPECT_EQ(p.inputs.base_branch, "origin/main");
  EXPECT_EQ(p.inputs.base_commit.value_or("").size(), 40u);
  // The file has no newline at its end, and none may be added on the way through the script.
  EXPECT_EQ(p.inputs.features_text, R"({"features":[{"tests":["t/a.py::x"]}]})");
  EXPECT_FALSE(p.inputs.agent_temp_folders.empty());
  EXPECT_TRUE(p.build_folder && p.cache_folder);

  w.scenario({{"rights_hook", "silent"}});
  ran = process::run(process::Command::argv("bash", {"-c", script}));
  EXPECT_FALSE(parse_rights_probe(ran->out, clone, 3, "/b", "s1", "ab").hook_denies);
}

}  // namespace
}  // namespace ondrel::testing

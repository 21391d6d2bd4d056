// The Codex bridge in the application's folder: the readiness check against
// the pinned lock, npm's failures in plain words, and the set-up run with a
// fake node and npm that build node_modules from the lock they are given.
#include "features/acp/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::acp {
namespace {

namespace fs = std::filesystem;

const AcpBridge& codex() { return *bridge_for_package("@agentclientprotocol/codex-acp"); }

// A fake npm: "ci --prefix STAGE …" installs every package of the stage's
// lock that is not optional, with the codex-acp program, and notes its
// arguments and npm-related environment beside itself. Knobs are files
// next to it: "fail" (its text goes to standard error, exit 1), "extra"
// (an extra package is installed).
constexpr const char* kFakeNpm = R"(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "npm.log"), "a") as log:
    env = {k: v for k, v in os.environ.items() if k.lower().startswith("npm_config_") or k.lower() == "node_options"}
    log.write(json.dumps({"args": args, "env": env, "path": os.environ.get("PATH", "")}) + "\n")
if os.path.exists(os.path.join(here, "fail")):
    sys.stderr.write(open(os.path.join(here, "fail")).read())
    sys.exit(1)
stage = args[args.index("--prefix") + 1]
lock = json.load(open(os.path.join(stage, "package-lock.json")))
for key, entry in lock["packages"].items():
    if not key or entry.get("optional"):
        continue
    folder = os.path.join(stage, key)
    os.makedirs(folder, exist_ok=True)
    pj = {"name": key.split("node_modules/")[-1], "version": entry["version"]}
    if "bin" in entry:
        pj["bin"] = entry["bin"]
        for rel in entry["bin"].values():
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            open(os.path.join(folder, rel), "w").write("#!/usr/bin/env node\n")
    json.dump(pj, open(os.path.join(folder, "package.json"), "w"))
if os.path.exists(os.path.join(here, "extra")):
    os.makedirs(os.path.join(stage, "node_modules/left-pad"))
    json.dump({"version": "1.0.0"}, open(os.path.join(stage, "node_modules/left-pad/package.json"), "w"))
)";

// Gives each test its own bridges folder and fake programs, then runs the real set-up against
// them. The box has to stay the first member, because bin and bridges are initialised from it in
// declaration order.
struct Rig {
  testing::Sandbox box;
  fs::path bin = box.mkdir("bin");
  // Only the path is formed here. The folder does not exist yet, so the set-up has to create it.
  fs::path bridges = box.path("data/acp-bridges");
  std::vector<std::string> steps;

  explicit Rig(const std::string& node_version = "v22.1.0") {
    box.write("bin/npm", kFakeNpm);
    // The fake node does nothing but print a version, which makes the constructor's argument the
    // version that the set-up sees.
    box.write("bin/node", "#!/bin/sh\necho " + node_version + "\n");
    ::chmod((bin / "npm").c_str(), 0755);
    ::chmod((bin / "node").c_str(), 0755);
  }
  // The path passed in has the system folders only; the fake npm needs them to find its
  // interpreter. Steps are appended, so a test that runs the set-up twice must clear them in
  // between.
  std::expected<void, Failure> set_up() {
    return set_up_bridge(bridges, codex(), (bin / "npm").string(), std::string("/usr/bin:/bin"),
                         [this](const std::string& s) { steps.push_back(s); });
  }
  // The fake npm writes one JSON line per run. If it never ran there is no log, the stream does
  // not open, and the list is empty.
  std::vector<Json> npm_runs() {
    std::vector<Json> runs;
    std::ifstream in(bin / "npm.log");
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
    return runs;
  }
};

TEST(BridgeSetUp, InstallsThePinnedListAndIsThenReady) {
  Rig rig;
  // npm and node would take settings from these variables. The fake npm records any it receives,
  // whatever their case, and the check below expects an empty object, so none may be passed on.
  rig.box.set_env("npm_config_registry", "http://evil.invalid/");
  rig.box.set_env("NPM_CONFIG_CACHE", "/tmp/x");
  rig.box.set_env("NODE_OPTIONS", "--require /tmp/x.js");
  // Left-overs of earlier runs go.
  rig.box.mkdir("data/acp-bridges/.stage-1-2");
  // An older version folder beside the pinned 2.6.0; it has to be gone after a successful set-up.
  rig.box.mkdir("data/acp-bridges/agentclientprotocol-codex-acp/2.5.0");
  auto done = rig.set_up();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(rig.steps, (std::vector<std::string>{"download", "check", "done"}));
  fs::path version = bridge_version_dir(rig.bridges, codex());
  EXPECT_EQ(version, rig.bridges / "agentclientprotocol-codex-acp" / "2.6.0");
  auto program = installed_bridge_program(version, codex());
  ASSERT_TRUE(program);
  // The fake npm gives each program a first line that names node, which is why it counts as a node
  // script here.
  EXPECT_TRUE(program->node_script);
  EXPECT_FALSE(fs::exists(rig.bridges / ".setup.lock"));
  EXPECT_FALSE(fs::exists(rig.bridges / ".stage-1-2"));
  EXPECT_FALSE(fs::exists(rig.bridges / "agentclientprotocol-codex-acp/2.5.0"));
  EXPECT_FALSE(fs::exists(version / ".npm-config"));
  // The lock is kept in the installed folder with exactly the text the app holds. The readiness
  // check compares against it later.
  EXPECT_EQ(testing::read_text(version / "package-lock.json"), codex().lock);

  auto runs = rig.npm_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"], Json::object());
  // npm's own folder goes in front of the given path, so the node lying next to npm is found
  // before any other.
  EXPECT_EQ(runs[0]["path"], rig.bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(runs[0]["args"][0], "ci");
  // With this flag npm does not run the install scripts of the packages it fetches.
  EXPECT_NE(runs[0]["args"].dump().find("\"--ignore-scripts\""), std::string::npos);

  // Ready: a second set-up starts nothing and says done once.
  rig.steps.clear();
  ASSERT_TRUE(rig.set_up());
  EXPECT_EQ(rig.steps, (std::vector<std::string>{"done"}));
  // The log still has the single line of the first run, so npm was not called again.
  EXPECT_EQ(rig.npm_runs().size(), 1u);
  auto command = bridge_command_in(rig.bridges, "@agentclientprotocol/codex-acp");
  ASSERT_TRUE(command);
  // The script's path is the only element in the second part of the command.
  EXPECT_EQ(command->second, (std::vector<std::string>{program->program.string()}));
  EXPECT_FALSE(bridge_command_in(rig.bridges, "@other/bridge"));
}

// Each block breaks the set-up at a later point: the node version, npm itself, then the check of
// what npm installed.
TEST(BridgeSetUp, FailuresAreSentencesAndLeaveNothingBehind) {
  {
    // Too old a version, and one without the leading v, get the same sentence. It is decided
    // before npm is called, as the empty run list shows.
    Rig old("v18.19.0");
    EXPECT_EQ(old.set_up().error().sentence, node_message(codex()));
    Rig plain("22.1.0");
    EXPECT_EQ(plain.set_up().error().sentence, node_message(codex()));
    EXPECT_TRUE(old.npm_runs().empty());
    // Cut to 32 bits this number would become 20, since 4294967316 - 4294967296 = 20, and would
    // pass as new enough.
    Rig huge("v4294967316.0.0");  // 2^32 + 20
    EXPECT_EQ(huge.set_up().error().sentence, node_message(codex()));
    // Eleven digits, one more than the number refused above, but the value is 20 and that is
    // enough. The value decides, not the number of digits.
    Rig padded("v00000000020.1.0");
    EXPECT_TRUE(padded.set_up());
  }
  {
    Rig rig;
    // The code in the first line picks the reason, and the last line without its npm prefix
    // becomes the detail.
    rig.box.write("bin/fail", "npm error code EINTEGRITY\nnpm error sha512 mismatch\n");
    auto r = rig.set_up();
    EXPECT_EQ(r.error().sentence,
              "Could not set up the Codex bridge: a downloaded package did not match the checksum the app "
              "expects, so nothing was installed.\nsha512 mismatch");
    // The run ends in the download step, so neither check nor done is reported. The bridges folder
    // itself stays, but the stage and the lock file in it are removed.
    EXPECT_EQ(rig.steps, (std::vector<std::string>{"download"}));
    EXPECT_TRUE(fs::is_empty(rig.bridges));
  }
  {
    Rig rig;
    // An empty file is enough, because the fake npm only looks whether it exists. npm succeeds in
    // this case, and the comparison with the pinned list is what fails.
    rig.box.write("bin/extra", "");
    auto r = rig.set_up();
    EXPECT_EQ(r.error().sentence,
              "Could not set up the Codex bridge: the installed files do not match the app's pinned "
              "list.\nnode_modules/left-pad is not in the pinned lock");
    EXPECT_FALSE(installed_bridge_program(bridge_version_dir(rig.bridges, codex()), codex()));
  }
}

// A bridges folder the system will not make keeps the system's sentence,
// with its code.
TEST(BridgeSetUp, AFolderTheSystemRefusesCarriesItsCode) {
  Rig rig;
  struct Case {
    fs::path bridges;
    Failure failure;
  };
  const std::string lead = "Could not create the bridge folder in the app's data.\n";
  std::vector<Case> cases = {
      {testing::folder_never_there() / "acp-bridges", {ErrorCode::missing, lead + "No such file or directory"}}};
  // The helper may have no such folder to offer, and then this case is left out.
  if (auto shut = testing::folder_not_writable(rig.box))
    cases.push_back({*shut / "acp-bridges", {ErrorCode::permission_denied, lead + "Permission denied"}});
  for (const auto& c : cases) {
    rig.bridges = c.bridges;
    auto r = rig.set_up();
    ASSERT_FALSE(r) << c.bridges;
    // Compares the whole failure, so the error code has to be right as well as the sentence. npm
    // must not have run in either case.
    EXPECT_EQ(r.error(), c.failure) << c.bridges;
    EXPECT_TRUE(rig.npm_runs().empty());
  }
}

TEST(BridgeSetUp, ALockOfAnotherWindowHoldsUntilItIsStale) {
  using namespace std::chrono;
  // The two ages stand on either side of the limit: at five minutes the lock still holds, at seven
  // it no longer does.
  for (auto [age, runs] : {std::pair{minutes(5), false}, std::pair{minutes(7), true}}) {
    Rig rig;
    fs::path lock = rig.box.write("data/acp-bridges/.setup.lock", "999");
    auto when = system_clock::to_time_t(system_clock::now() - age);
    // The age is read from the file's modification time, so setting that back stands in for
    // waiting.
    utimbuf times{when, when};
    ::utime(lock.c_str(), &times);
    auto r = rig.set_up();
    if (runs) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r.error().sentence,
                "Setting up the Codex bridge already runs in another window. Wait until it is done, then "
                "look again.");
      // The refused set-up must leave the lock where it is, as it belongs to the other window.
      EXPECT_TRUE(fs::exists(lock));
    }
  }
}

// One good install is altered step by step. Each change is put right or built upon before the
// next, so the order of the steps matters.
TEST(BridgeReadiness, TheInstallMustBeExactlyThePinnedList) {
  Rig rig;
  ASSERT_TRUE(rig.set_up());
  fs::path v = bridge_version_dir(rig.bridges, codex());
  // Member order does not matter.
  Json lock = Json::parse(codex().lock);
  // Builds the lock again with the same members added in another order. It must still match, so
  // the comparison is of the parsed content and not of the text.
  Json reordered = Json::object();
  reordered["packages"] = lock["packages"];
  for (auto& [k, val] : lock.items())
    if (k != "packages") reordered[k] = val;
  testing::write_text(v / "package-lock.json", reordered.dump());
  EXPECT_EQ(verify_bridge_install(v, codex().lock), std::nullopt);

  testing::write_text(v / "node_modules/stray.txt", "");
  EXPECT_EQ(verify_bridge_install(v, codex().lock), "stray.txt is not a package folder");
  fs::remove(v / "node_modules/stray.txt");
  // npm keeps a hidden lock file of its own in node_modules. It is accepted, although the stray
  // file before it was not.
  testing::write_text(v / "node_modules/.package-lock.json", "{}");
  EXPECT_EQ(verify_bridge_install(v, codex().lock), std::nullopt);

  testing::write_text(v / "node_modules/zod/package.json", R"({"version":"4.0.0"})");
  EXPECT_EQ(verify_bridge_install(v, codex().lock), "node_modules/zod is not at its pinned version");
  fs::remove_all(v / "node_modules/zod");
  EXPECT_EQ(verify_bridge_install(v, codex().lock), "node_modules/zod is missing");
  // zod is still missing at this point, yet the lock is what gets reported: it is checked before
  // the packages.
  fs::remove(v / "package-lock.json");
  EXPECT_EQ(verify_bridge_install(v, codex().lock), "package-lock.json is missing");
}

TEST(BridgeReadiness, ProgramsAndNodeScripts) {
  testing::Sandbox box;
  const std::pair<std::string, bool> cases[] = {
      {"#!/usr/bin/env node\n", true},
      {"#!/usr/local/bin/node --flag\r\n", true},
      {"#!/bin/sh\nnode x\n", false},
      {"node\n", false},
  };
  // The same file is overwritten for each case. Only a first line starting with #! and naming node
  // counts; node on a later line, or without the #!, does not.
  for (const auto& [head, node] : cases) EXPECT_EQ(is_node_script(box.write("prog", head)), node) << head;
  // A file that does not exist has no first line to read, so the ending of its name decides.
  EXPECT_TRUE(is_node_script(box.path("missing.mjs")));
  EXPECT_FALSE(is_node_script(box.path("missing")));
}

TEST(NpmFailures, ReasonsAndDetails) {
  // The code line outranks other codes in the text: the first case names ENOTFOUND earlier, yet
  // EINTEGRITY gives the reason. Codes count as whole words only, so xEPERM and EPERMS match
  // nothing, while EACCES followed by a letter outside ASCII still matches. E503 has a reason of
  // its own; E429 falls back to the general one. The detail is the last line with text, without
  // its npm prefix, and blank output gives "no reason given".
  const std::pair<std::string, std::string> cases[] = {
      {"npm error network ENOTFOUND\nnpm error code EINTEGRITY\nnpm error last",
       "a downloaded package did not match the checksum the app expects, so nothing was installed.\nlast"},
      {"npm ERR! code E404\nnpm ERR! 404 Not Found",
       "a pinned package is no longer on registry.npmjs.org.\n404 Not Found"},
      {"request failed, reason: SELF_SIGNED_CERT_IN_CHAIN",
       "registry.npmjs.org could not be reached. Check the internet connection, then set it up again.\nrequest failed, "
       "reason: SELF_SIGNED_CERT_IN_CHAIN"},
      {"npm error code E503", "registry.npmjs.org did not answer. Set it up again in a few minutes.\ncode E503"},
      {"npm error code E429", "npm stopped with an error.\ncode E429"},
      {"npm error code  EPERM", "the app's folder could not be written.\ncode  EPERM"},
      {"npm error code\nxEPERM EPERMS", "npm stopped with an error.\nxEPERM EPERMS"},
      {"failed: EPERM: operation", "the app's folder could not be written.\nfailed: EPERM: operation"},
      {"failed: EACCES\xc3\xa9 denied", "the app's folder could not be written.\nfailed: EACCES\xc3\xa9 denied"},
      {"  \n ", "npm stopped with an error.\nno reason given"},
      {"npm error code EBADENGINE\nnpm error A complete log of this run can be found in: /x.log",
       "it needs Node.js 20 or newer.\nA complete log of this run can be found in: /x.log"},
  };
  for (const auto& [err, tail] : cases)
    EXPECT_EQ(describe_npm_failure("the Codex bridge", err), "Could not set up the Codex bridge: " + tail) << err;
}

}  // namespace
}  // namespace ondrel::acp

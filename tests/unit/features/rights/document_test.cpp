/*
 * Follows a session's rights document from a role and its inputs to the JSON text, then to the
 * check of where its file may lie and the writing of that file; the last test covers the folder
 * variables derived from a profile. Most tests take a role from builtin() and paths from
 * inputs_at(), change a few fields and call build_session_rights. Only the placement and writing
 * tests use real folders, inside a Sandbox; elsewhere paths are plain text.
 */
#include "features/rights/document.hpp"

#include <gtest/gtest.h>

#include "features/rights/checks.hpp"
#include "features/rights/prepare.hpp"
#include "features/roles/roles.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;
namespace fs = std::filesystem;

// Returns a copy, so a test can change the role without touching the registry. An unknown id
// records a failure and yields an empty Role, and the test runs on.
Role builtin(std::string_view id) {
  for (auto& r : default_roles_registry().roles)
    if (r.id == id) return r;
  ADD_FAILURE() << id;
  return {};
}

// Fixed paths let the tests spell out whole bindings. Task, feature text and base line stay unset,
// so each test adds just the ones it is about.
RightsInputs inputs_at(const std::string& root) {
  RightsInputs in;
  in.root = root;
  in.sandbox = "/d/session-folders/s1/sandbox";
  in.review = "/d/session-folders/s1/review";
  in.agent_temp_folders = {"/tmp/claude-1000/-w-app/c0ffee"};
  in.build = "/d/builds/app-0123456789abcdef";
  return in;
}

// The whole document of the built-in Developer on task 42: key order,
// bindings, feature list and base line.
TEST(RightsDocument, DeveloperOnATaskGolden) {
  Role dev = builtin("developer");
  // Only the two plain tool names reach denied_tools; the blank entries and the one with a pattern
  // in parentheses are left out.
  dev.deny = {"Write", "", "  ", "Bash(rm:*)", "Notebook_Edit2"};
  // The trailing slash is deliberate: own_worktree keeps it as given, while paths joined to the
  // root still get a single slash, as in "/w/app/specs/42".
  RightsInputs in = inputs_at("/w/app/");
  in.task = 42;
  // Of six entries two files remain. The part from "::" on is dropped, so t1 and t2 both give
  // src/a.rs, listed once; blanks around tests/b.py are trimmed; the absolute path and the two
  // with ".." are left out. Features whose "tests" is missing or not a list add nothing.
  in.features_text =
      R"({"features":[{"tests":["src/a.rs::t1","src/a.rs::t2"," tests/b.py ","/etc/x::t","../x.rs::t","a/../b::t"]},)"
      R"({"tests":"no"},{"name":"no tests"}]})";
  in.base_branch = " origin/main ";
  in.base_commit = std::string(40, 'A');
  auto doc = build_session_rights(dev, in);
  ASSERT_TRUE(doc);
  const char* golden = R"({
  "schema": "ondrel.session-rights/v1",
  "process": "1.0",
  "profile": {
    "id": "developer",
    "name": "Developer",
    "stages": [
      "build"
    ],
    "delivers": "commits in its own worktree",
    "read": [
      "repo",
      "vault"
    ],
    "write": [
      "own_worktree"
    ],
    "deny_write": [
      "locked",
      "spec",
      "tests"
    ],
    "may_stop": false,
    "availability": "now"
  },
  "bindings": {
    "own_worktree": [
      "/w/app/",
      "/tmp/claude-1000/-w-app/c0ffee",
      "/d/session-folders/s1/sandbox",
      "/d/builds/app-0123456789abcdef"
    ],
    "spec": [
      "/w/app/specs/42"
    ],
    "sandbox": [
      "/d/session-folders/s1/sandbox"
    ],
    "review_records": [
      "/d/session-folders/s1/review"
    ],
    "docs": [
      "/w/app/docs",
      "/w/app/README.md",
      "/w/app/CHANGELOG.md"
    ],
    "design": [
      "/w/app/design",
      "/w/app/docs/design"
    ],
    "decisions": [
      "/w/app/docs/adr",
      "/w/app/docs/decisions"
    ],
    "release_notes": [
      "/w/app/CHANGELOG.md",
      "/w/app/RELEASE_NOTES.md",
      "/w/app/docs/releases"
    ],
    "tests": [
      "/w/app/src/a.rs",
      "/w/app/tests/b.py"
    ]
  },
  "denied_tools": [
    "Write",
    "Notebook_Edit2"
  ],
  "feature_list": "specs/42/features.json",
  "base_ref": "origin/main",
  "base_commit": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
})";
  // Compared as text, so a moved key or changed indentation fails here just as a wrong value does.
  EXPECT_EQ(doc->dump(2), golden);
}

TEST(RightsDocument, TesterWithoutTaskAndRolesWithoutDocument) {
  Role tester = builtin("tester");
  RightsInputs in = inputs_at("/w/app");
  in.features_text = R"({"features":[{"tests":["t.py"]}]})";  // no task: no feature list
  // "HEAD" is not a usable base branch. The commit below is well formed, yet base_commit is
  // expected to be absent too: without a usable branch neither key is written.
  in.base_branch = "HEAD";
  in.base_commit = std::string(40, 'a');
  auto doc = build_session_rights(tester, in);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["profile"]["id"], "tester");
  EXPECT_EQ((*doc)["profile"]["may_stop"], true);
  // The tester writes no worktree of its own: its worktree binding is the folder alone.
  EXPECT_EQ((*doc)["bindings"]["own_worktree"], Json::array({"/w/app"}));
  EXPECT_EQ((*doc)["bindings"]["spec"], Json::array({"/w/app/specs"}));
  // The test files are bound even though no task is set; only the feature_list key depends on the
  // task.
  EXPECT_EQ((*doc)["bindings"]["tests"], Json::array({"/w/app/t.py"}));
  EXPECT_FALSE(doc->contains("feature_list"));
  EXPECT_FALSE(doc->contains("base_ref"));
  EXPECT_FALSE(doc->contains("base_commit"));
  EXPECT_FALSE((*doc)["profile"].contains("outside_development"));

  // These are the inputs that just gave the tester a document, so the empty answer comes from the
  // role alone.
  for (const char* id : {"researcher", "ops", "check"}) EXPECT_FALSE(build_session_rights(builtin(id), in)) << id;
  Role bare = builtin("developer");
  bare.profile.reset();
  EXPECT_FALSE(build_session_rights(bare, in));

  // An earlier id goes by its profile's; a long name is cut, a blank one
  // gives way to the id; a set flag shows, write_until only with a feature list.
  Role coder = builtin("spec_writer");
  coder.id = "coder";
  // Trimming comes before the cut: the 70 letters lose their blanks and then shrink to 64. Cutting
  // first would leave 62 letters.
  coder.name = "  " + std::string(70, 'n') + " ";
  coder.profile->outside_development = true;
  auto c = build_session_rights(coder, in);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["profile"]["id"], "developer");
  EXPECT_EQ((*c)["profile"]["name"], std::string(64, 'n'));
  EXPECT_EQ((*c)["profile"]["outside_development"], true);
  EXPECT_FALSE((*c)["profile"].contains("write_until"));
  coder.name = " \t";
  in.task = 7;
  c = build_session_rights(coder, in);
  EXPECT_EQ((*c)["profile"]["name"], "developer");
  EXPECT_EQ((*c)["profile"]["write_until"], "G2");
  // The document is not const here, so reading a missing key adds a null instead of failing; this
  // holds for an absent key and for a null one.
  EXPECT_EQ((*c)["base_ref"], nullptr);
}

// The check compares as written; on this computer it also compares as
// resolved, so a bound folder that is a link into the rights folder counts
// there. A host's paths are never resolved here.
TEST(RightsDocument, PlacementCheck) {
  Sandbox sb;
  fs::path rights = sb.mkdir("data/rights/s1");
  // "work" and the rights folder are one place under two paths, which only resolving the link can
  // reveal.
  fs::create_directory_symlink(rights, sb.path("work"));
  const std::string link = sb.path("work").string();
  // Builds the full expected sentence, so each case also pins which binding is named and how its
  // folder is spelled.
  auto refusal = [](const std::string& key, const std::string& folder) {
    return std::optional<std::string>("The rights file would lie inside the session's " + key + " folder (" + folder +
                                      "), so the session was not started.");
  };
  const Json dev = build_session_rights(builtin("developer"), inputs_at("/w/app")).value();
  const Json at_root = build_session_rights(builtin("tester"), inputs_at(session_root_text("/"))).value();
  const Json linked = build_session_rights(builtin("tester"), inputs_at(link)).value();
  struct Case {
    // A reference, so the documents above must outlive the table. The temporary Json::object() in
    // one row lives as long as the array, because brace initialisation of an aggregate extends it.
    const Json& doc;
    fs::path file;
    std::optional<std::string> as_written, here;
  };
  // A folder matches by whole path parts: "/w/apple" is not inside "/w/app", while "/" contains
  // every absolute path. The ".." row is refused because the path as written begins with the
  // sandbox folder. That folder is bound under both own_worktree and sandbox, and the refusal
  // names own_worktree. A document without bindings refuses nothing.
  const Case cases[] = {
      {dev, "/w/app/x/rights.json", refusal("own_worktree", "/w/app"), refusal("own_worktree", "/w/app")},
      {dev, "/d/session-folders/s1/sandbox/../rights.json", refusal("own_worktree", "/d/session-folders/s1/sandbox"),
       refusal("own_worktree", "/d/session-folders/s1/sandbox")},
      {dev, "/w/apple/rights.json", std::nullopt, std::nullopt},
      {Json::object(), "/w/app/rights.json", std::nullopt, std::nullopt},
      {at_root, "/home/u/.local/share/x/rights/s1/rights.json", refusal("own_worktree", "/"),
       refusal("own_worktree", "/")},
      {linked, rights / "rights.json", std::nullopt, refusal("own_worktree", link)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rights_file_in_session_folder(c.doc, c.file), c.as_written) << c.file;
    EXPECT_EQ(rights_file_in_local_session_folder(c.doc, c.file), c.here) << c.file;
  }
}

// The file ends 0600 whatever the umask; a document that is not valid text
// answers the serialiser's message and leaves no file behind.
TEST(RightsDocument, RightsFileIsWrittenPrivateOrNotAtAll) {
  Sandbox sb;
  const fs::path folder = sb.mkdir("rights/s1");
  const Json doc = build_session_rights(builtin("tester"), inputs_at("/w/app")).value();
  // The mask 0277 also takes the owner's write bit: a file created with 0600 would end as 0400.
  // Reaching 0600 therefore needs the mode set explicitly, not just asked for at creation.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    // The umask belongs to the whole process, so it is put back before the assertions; a failing
    // ASSERT_TRUE leaves the test at once and would otherwise carry the mask into later tests.
    const mode_t old_mask = ::umask(mask);
    auto written = write_rights_file(folder, doc);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(*written), 0600u) << std::oct << mask;
    EXPECT_EQ(read_text(*written), doc.dump(2));
  }

  const fs::path other = sb.mkdir("rights/s2");
  // Building accepts the stray byte 0xff in the root; it is turning the document into text that
  // fails, and the failure comes back as an error value rather than an exception.
  auto bad = write_rights_file(other, build_session_rights(builtin("tester"), inputs_at("/w/a\xff")).value());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("[json.exception.type_error.316] invalid UTF-8 byte")) << bad.error();
  EXPECT_TRUE(fs::is_empty(other));
}

TEST(RightsDocument, FolderVariables) {
  Profile p;
  const EnvList cache{{"RUSTC_WRAPPER", "sccache"}, {"SCCACHE_DIR", "/c"}};
  // Sets only the profile's write list, so the expected variables follow from that list and the
  // folders passed in. The comparisons below also fix their order.
  auto env = [&](std::vector<std::string> write, std::optional<std::string> build, const EnvList& pairs) {
    p.write = std::move(write);
    return session_folder_env(p, "/sb", "/rv", build, pairs);
  };
  // Write access to the sandbox alone brings neither the build folder nor the cache pairs, though
  // both are passed.
  EXPECT_EQ(env({"sandbox"}, "/b", cache), (EnvList{{"ONDREL_WS_SANDBOX", "/sb"}}));
  EXPECT_EQ(env({"review_records"}, std::nullopt, {}), (EnvList{{"ONDREL_WS_REVIEW", "/rv"}}));
  // own_worktree brings the sandbox and build variables. The build folder keeps its trailing
  // slash, but cargo-target is joined without doubling it, and the pair with an empty value is
  // dropped.
  EXPECT_EQ(env({"own_worktree", "review_records"}, "/home/u/b/", {{"RUSTC_WRAPPER", ""}}),
            (EnvList{{"ONDREL_WS_SANDBOX", "/sb"},
                     {"ONDREL_WS_BUILD", "/home/u/b/"},
                     {"CARGO_BUILD_TARGET_DIR", "/home/u/b/cargo-target"},
                     {"ONDREL_WS_REVIEW", "/rv"}}));
  EXPECT_EQ(env({"own_worktree"}, "/b", cache), (EnvList{{"ONDREL_WS_SANDBOX", "/sb"},
                                                         {"ONDREL_WS_BUILD", "/b"},
                                                         {"CARGO_BUILD_TARGET_DIR", "/b/cargo-target"},
                                                         {"RUSTC_WRAPPER", "sccache"},
                                                         {"SCCACHE_DIR", "/c"}}));
  // Index 2 is CARGO_BUILD_TARGET_DIR, after the sandbox and build variables; a Windows folder is
  // joined with its own kind of slash.
  EXPECT_EQ(env({"own_worktree"}, "C:\\b\\x\\", {})[2].second, "C:\\b\\x\\cargo-target");
  // A relative build folder is passed over, and the cache pairs go with it.
  EXPECT_EQ(env({"own_worktree"}, "rel/dir", cache), (EnvList{{"ONDREL_WS_SANDBOX", "/sb"}}));
  // The "\\?\" form counts as absolute, which gives three variables: sandbox, build and cargo
  // target.
  EXPECT_EQ(env({"own_worktree"}, "\\\\?\\C:\\x", {}).size(), 3u);
  EXPECT_TRUE(session_folder_env(std::nullopt, "/sb", "/rv", "/b", cache).empty());
}

}  // namespace
}  // namespace ondrel::testing

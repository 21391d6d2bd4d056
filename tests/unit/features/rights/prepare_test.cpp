/*
 * Runs the preparation of a session's rights against real folders: it makes the private folders,
 * gathers the inputs and writes the rights document, or refuses with a sentence the person sees.
 * Most tests start from a fresh clone with cargo and git settings isolated from the account
 * running them, then disturb one thing and compare the result or the exact refusal. The shared
 * build folder gets the most cases, since it is offered only when neither the variables nor
 * cargo's configuration choose a target folder. The helpers beneath it are also called directly
 * where a whole preparation would hide which rule decided.
 */
#include "features/rights/prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/roles/roles.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;
namespace fs = std::filesystem;

// An id that is not in the registry gives an empty Role and no failure here, so a renamed built-in
// role shows only in what the calling test checks.
Role builtin_role(std::string_view id) {
  for (auto& r : default_roles_registry().roles)
    if (r.id == id) return r;
  return {};
}

// The parentheses make the redirection cover the whole chain of commands. A failed assertion
// returns from this function only, so the caller goes on with whatever was made so far.
void sh(const std::string& line) { ASSERT_EQ(std::system(("(" + line + ") >/dev/null 2>&1").c_str()), 0) << line; }

// A clone whose origin has a main branch, so the base line is origin/main.
struct Repo {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order they are declared.
  Sandbox sb;
  fs::path work = sb.path("work");
  fs::path data = sb.path("data");
  Repo() {
    sb.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
    // With either cargo variable set, or a cargo home that names a target folder, no shared build
    // folder would be offered, and the result would depend on who runs the tests.
    sb.set_env("CARGO_TARGET_DIR", std::nullopt);
    sb.set_env("CARGO_BUILD_TARGET_DIR", std::nullopt);
    sb.set_env("CARGO_HOME", sb.mkdir("cargo").string());
    const std::string o = sb.path("origin").string();
    // An empty commit is enough: it gives main something to point at, so the clone gets an
    // origin/main.
    sh("git init -q -b main '" + o + "' && cd '" + o +
       "' && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && git clone -q '" + o + "' '" +
       work.string() + "'");
  }
};

TEST(PrepareRights, DeveloperOnATaskWritesAPrivateDocument) {
  Repo r;
  r.sb.write("work/specs/42/features.json", R"({"features":[{"tests":["tests/a.py::t"]}]})");
  // The trailing slash must not reach the document: the bindings checked below name the worktree
  // without it.
  auto made = prepare_role_rights(r.data, "aB-12", builtin_role("developer"), r.work.string() + "/", 42, "c0ffee-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->file, r.data / "rights" / "aB-12" / "rights.json");
  EXPECT_EQ(mode_of(made->file), 0600u);
  EXPECT_EQ(mode_of(r.data / "rights"), 0700u);
  EXPECT_EQ(mode_of(r.data / "rights" / "aB-12"), 0700u);
  for (const char* f :
       {"session-folders", "session-folders/aB-12", "session-folders/aB-12/sandbox", "session-folders/aB-12/review"})
    EXPECT_EQ(mode_of(r.data / f), 0700u) << f;

  Json doc = Json::parse(read_text(made->file));
  // The file is exactly the document indented by two spaces, with nothing before or after it.
  EXPECT_EQ(read_text(made->file), doc.dump(2));
  EXPECT_EQ(doc["base_ref"], "origin/main");
  EXPECT_EQ(doc["base_commit"].get<std::string>().size(), 40u);
  EXPECT_EQ(doc["feature_list"], "specs/42/features.json");
  // The test entry tests/a.py::t is cut at "::" and made absolute under the worktree.
  EXPECT_EQ(doc["bindings"]["tests"], Json::array({r.work.string() + "/tests/a.py"}));
  // The repository's shared build folder, private and named after it.
  ASSERT_TRUE(made->inputs.build);
  const fs::path build = *made->inputs.build;
  // The build folder's path comes back with links resolved, so the data folder has to be resolved
  // too before the two can be compared.
  EXPECT_EQ(build.parent_path(), fs::canonical(r.data) / "builds");
  EXPECT_TRUE(build.filename().string().starts_with("work-")) << build;
  EXPECT_EQ(mode_of(build / "cargo-target"), 0700u);
  // The worktree comes first and the build folder last in one binding, so a role that may write
  // its own worktree may write its build output as well.
  auto own = doc["bindings"]["own_worktree"];
  EXPECT_EQ(own.front(), r.work.string());
  EXPECT_EQ(own.back(), build.string());

  // Written again: replaced whole, still private.
  fs::permissions(made->file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(
      prepare_role_rights(r.data, "aB-12", builtin_role("developer"), r.work.string(), std::nullopt, "c0ffee-1"));
  // The file was opened to others just before, so writing into it in place would have kept mode
  // 0604.
  EXPECT_EQ(mode_of(made->file), 0600u);
  // The feature list still exists in the worktree, but this call has no task, so nothing of the
  // earlier document may remain.
  EXPECT_FALSE(Json::parse(read_text(made->file)).contains("feature_list"));
}

TEST(PrepareRights, Refusals) {
  Repo r;
  EXPECT_EQ(prepare_role_rights(r.data, "bad_id", builtin_role("tester"), r.work.string(), std::nullopt, "c")
                .error()
                .sentence,
            "invalid session id");
  EXPECT_EQ(
      prepare_role_rights(r.data, "ab", builtin_role("check"), r.work.string(), std::nullopt, "c").error().sentence,
      "This role has no rights profile.");
  // A working folder that holds the data folder binds the rights file.
  auto inside = prepare_role_rights(r.work / "data", "ab", builtin_role("tester"), r.work.string(), std::nullopt, "c");
  // The file would be work/data/rights/ab/rights.json, below the worktree the session may write,
  // and the session could then change its own rights.
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().sentence, "The rights file would lie inside the session's own_worktree folder (" +
                                         r.work.string() + "), so the session was not started.");
  // The root folder holds every file.
  auto at_root = prepare_role_rights(r.data, "ab", builtin_role("tester"), "/", std::nullopt, "c");
  ASSERT_FALSE(at_root);
  EXPECT_EQ(at_root.error().sentence,
            "The rights file would lie inside the session's own_worktree folder (/), so the session was not started.");
  // Neither the role without a profile nor the root folder left a document behind in this data
  // folder.
  EXPECT_FALSE(fs::exists(r.data / "rights" / "ab" / "rights.json"));
}

// What stands at a private folder's place: a file answers the error of
// making the folder; a link to a folder is taken, its target made private;
// a folder of another account is refused.
TEST(PrepareRights, PrivateFolderPlaces) {
  struct Case {
    const char* name;
    std::function<void(Repo&)> place;
    // No value means the preparation must succeed; the checks at the end of the loop then look at
    // the link's target.
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases = {
      {"rights is a file", [](Repo& r) { r.sb.write("data/rights", ""); },
       "The role's rights file could not be written: File exists (os error 17). The session was not started."},
      {"the session's folder is a file", [](Repo& r) { r.sb.write("data/session-folders/cd", ""); },
       "File exists (os error 17)"},
      {"the rights folder is a link",
       [](Repo& r) {
         // The parent has to exist before a link can be placed in it.
         fs::create_directories(r.data / "rights");
         fs::create_directory_symlink(r.sb.mkdir("elsewhere"), r.data / "rights" / "cd");
       },
       std::nullopt},
  };
  // Only root can give a folder to another account, so other users skip this case. The system
  // would let root into that folder, which leaves the refusal to a comparison of owners.
  if (::geteuid() == 0)
    cases.push_back({"sandbox belongs to another user",
                     [](Repo& r) {
                       const fs::path p = r.sb.mkdir("data/session-folders/cd/sandbox");
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     "Operation not permitted (os error 1)"});
  for (const auto& c : cases) {
    // Each case spoils the data folder in its own way, so each gets a new one.
    Repo r;
    c.place(r);
    auto made = prepare_role_rights(r.data, "cd", builtin_role("tester"), r.work.string(), std::nullopt, "c");
    if (c.refusal) {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().sentence, *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    // The link is followed: its target gets the private mode and receives the rights file.
    EXPECT_EQ(mode_of(r.sb.path("elsewhere")), 0700u) << c.name;
    EXPECT_TRUE(fs::exists(r.sb.path("elsewhere/rights.json"))) << c.name;
  }
}

// A data folder whose name is not valid text cannot go into the document.
TEST(PrepareRights, DocumentThatIsNotTextIsNotWritten) {
  Repo r;
  // The byte 0xff never occurs in UTF-8, and the JSON library throws when it has to write it out.
  // The exception must come back as an ordinary refusal that carries the library's message.
  auto made = prepare_role_rights(r.sb.path("data\xff"), "ab", builtin_role("developer"), r.work.string(), std::nullopt,
                                  "c");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().sentence.starts_with(
      "The role's rights file could not be written: [json.exception.type_error.316] invalid UTF-8 byte"))
      << made.error();
  EXPECT_TRUE(made.error().sentence.ends_with(". The session was not started.")) << made.error();
}

// A data folder the system refuses stops the start as a rights file not
// written, with the system's reason and its code.
TEST(PrepareRights, DataFolderTheSystemRefusesCarriesItsCode) {
  Repo r;
  struct Case {
    fs::path data;
    ErrorCode code;
    const char* reason;
  };
  std::vector<Case> cases = {{folder_never_there(), ErrorCode::missing, "No such file or directory (os error 2)"}};
  // Added only when such a folder can be had for the account running the test.
  if (auto shut = folder_not_writable(r.sb))
    cases.push_back({*shut, ErrorCode::permission_denied, "Permission denied (os error 13)"});
  for (const auto& c : cases) {
    auto made = prepare_role_rights(c.data, "ab", builtin_role("tester"), r.work.string(), std::nullopt, "c");
    ASSERT_FALSE(made) << c.data;
    // The whole Failure is compared, so a right sentence with the wrong error code fails too.
    EXPECT_EQ(made.error(), Failure(c.code, std::string("The role's rights file could not be written: ") + c.reason +
                                                ". The session was not started."))
        << c.data;
  }
}

TEST(PrepareRights, BuildFolderIsLeftToThePersonsCargoSettings) {
  Repo r;
  // An empty variable and a commented-out key both count as not set, so the build folder is still
  // offered.
  r.sb.set_env("CARGO_TARGET_DIR", "");
  r.sb.write("work/.cargo/config.toml", "# target-dir = \"x\"\n[build]\njobs = 2\n");
  auto plain = prepare_role_rights(r.data, "a1", builtin_role("developer"), r.work.string(), std::nullopt, "c");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->inputs.build);

  // Each line read here and by the host's shell copy of the same test, which
  // must agree.
  struct Line {
    std::string text;
    bool sets;
  };
  // The reading is looser than TOML: blanks, Unicode ones included, are ignored even inside the
  // key, and quoted, dotted and inline-table forms all count. A comment, a longer name, the words
  // used as a value and a key with mismatched quotes do not.
  const Line lines[] = {
      {"target-dir = \"t\"", true},
      {"build.target-dir=\"t\"", true},
      {"\"target-dir\" = 't'", true},
      {"build = { jobs = 2, target-dir = \"t\" }", true},
      {"build = { 'target-dir' = \"t\" }", true},
      {"\" target-dir \" = \"x\"", true},
      {"build . \"target-dir\" = 1", true},
      {"target-dir\u00A0= \"x\"", true},
      {"tar\tget\u00A0-dir = 1", true},
      {"\u3000target-dir = 1\r", true},
      {"# target-dir = \"x\"", false},
      {"\u00A0# target-dir = 1", false},
      {"target-directory = 1", false},
      {"mytarget-dir = 1", false},
      {"x = \"target-dir\"", false},
      {"x = { \"target-dir' = 1 }", false},
  };
  // The shell test leaves with status 1 when the key is set; otherwise it falls through to the
  // exit 0 added here.
  const std::string host_test = cargo_config_sets_shell("target-dir") + "exit 0";
  // The configuration lies one folder up, so both readers have to search the parents. The
  // sub-folder itself is never made.
  const std::string sub = r.work.string() + "/sub";
  for (const auto& l : lines) {
    r.sb.write("work/.cargo/config.toml", l.text + "\n");
    EXPECT_EQ(cargo_config_sets(sub, std::nullopt, "target-dir"), l.sets) << l.text;
    // The argument "sh" becomes $0, so the folder arrives as the third parameter of the script.
    auto ran = process::run(process::Command::argv("/bin/sh", {"-c", host_test, "sh", "-", "-", sub}));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, l.sets ? 1 : 0) << l.text;
  }
  // Read here as text, a file that is not UTF-8 sets nothing.
  r.sb.write("work/.cargo/config.toml", "# \xff\ntarget-dir = \"t\"\n");
  EXPECT_FALSE(cargo_config_sets(sub, std::nullopt, "target-dir"));

  // The worktree's own file still holds the bytes that set nothing, so this one in the cargo home
  // decides alone.
  r.sb.write("cargo/config.toml", "[build]\ntarget-dir = \"/t\"\n");
  auto none = prepare_role_rights(r.data, "a2", builtin_role("developer"), r.work.string(), std::nullopt, "c");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->inputs.build);
}

// Either variable set and not empty, text or not, leaves cargo's target
// folder to the person; an empty one is decided by the later steps.
TEST(PrepareRights, BuildFolderIsLeftToTheTargetVariables) {
  using Env = std::optional<std::string>;
  struct Case {
    Env target, build_target;
    bool build;
  };
  // A path that is not valid text still counts as set. In the last case the empty first variable
  // must not hide the second.
  const Case cases[] = {
      {"", std::nullopt, true},
      {"", "", true},
      {"/elsewhere", std::nullopt, false},
      {"/x/\xff", std::nullopt, false},
      {std::nullopt, "/x/\xff", false},
      {"", "/t", false},
  };
  Repo r;
  int n = 0;
  for (const auto& c : cases) {
    r.sb.set_env("CARGO_TARGET_DIR", c.target);
    r.sb.set_env("CARGO_BUILD_TARGET_DIR", c.build_target);
    // A new session id for each case, b1 to b6, keeps one case's folders out of the next; the same
    // number names the case in a failure.
    auto made = prepare_role_rights(r.data, "b" + std::to_string(++n), builtin_role("developer"), r.work.string(),
                                    std::nullopt, "c");
    ASSERT_TRUE(made) << n << ": " << made.error();
    EXPECT_EQ(made->inputs.build.has_value(), c.build) << n;
  }
}

// Where the shared build folder is refused: each level inside the one
// above, not a link and the user's; no link in cargo-target or one level
// below it.
TEST(PrepareRights, SharedBuildFolderRefusals) {
  Repo r;
  auto first = shared_build_folder(r.data, r.work.string());
  ASSERT_TRUE(first) << first.error();
  // These paths are taken once and used by all the cases: the same data folder and worktree give
  // the same name after every rebuild.
  const fs::path target = *first;
  const std::string key = target.filename().string();
  const fs::path builds = target.parent_path();
  const fs::path cargo = target / "cargo-target";
  struct Case {
    const char* name;
    std::function<void()> place;
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases = {
      {"builds is a link",
       [&] {
         // The real folder is moved aside and linked back, so the contents are unchanged and only
         // the link can be the cause.
         fs::rename(builds, r.sb.path("moved"));
         fs::create_directory_symlink(r.sb.path("moved"), builds);
       },
       "builds is not a plain folder (Not a directory (os error 20))"},
      {"the repository's folder is a file",
       [&] {
         fs::remove_all(target);
         write_text(target, "");
       },
       key + " is not a plain folder (Not a directory (os error 20))"},
      {"a link in cargo-target", [&] { fs::create_symlink("/tmp", cargo / "l"); },
       "the project's cargo target holds a link (" + (cargo / "l").string() + ")"},
      {"a link one level below",
       [&] {
         fs::create_directories(cargo / "debug");
         fs::create_symlink("/tmp", cargo / "debug" / "l");
       },
       "the project's cargo target holds a link (" + (cargo / "debug" / "l").string() + ")"},
      {"a link two levels below",
       [&] {
         // This link is at debug/deps/l, one level deeper than the search goes, so the folder is
         // accepted.
         fs::create_directories(cargo / "debug" / "deps");
         fs::create_symlink("/tmp", cargo / "debug" / "deps" / "l");
       },
       std::nullopt},
  };
  if (::geteuid() == 0)
    cases.push_back({"the repository's folder belongs to another user",
                     [&] { ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0); }, key + " belongs to another user"});
  for (const auto& c : cases) {
    // The link has to be removed before its target; remove_all takes away a link without following
    // it, so the moved folder needs a removal of its own.
    fs::remove_all(builds);
    fs::remove_all(r.sb.path("moved"));
    // This builds a good tree first, so the second call meets an existing folder that differs only
    // by what the case placed.
    ASSERT_TRUE(shared_build_folder(r.data, r.work.string())) << c.name;
    c.place();
    auto made = shared_build_folder(r.data, r.work.string());
    if (c.refusal) {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().sentence, *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(made) << c.name << ": " << made.error();
    }
  }
}

// A temporary folder or home whose name is not valid text still counts:
// its owner is read from the folder, its name goes in as text.
TEST(PrepareRights, TemporaryFolderWhoseNameIsNotText) {
  Sandbox sb;
  const fs::path tmp = sb.mkdir("t\xff");
  sb.set_env("TMPDIR", tmp.string());
  // The home's name is not valid text either, so gathering the inputs must survive that in both
  // variables at once.
  sb.set_env("HOME", sb.mkdir("h\xff").string());
  RightsInputs in = collect_rights_inputs(sb.mkdir("w").string(), std::nullopt, {"/s", "/r"}, "ab");
  const std::string owner = "/claude-" + std::to_string(::geteuid()) + "/";
  ASSERT_EQ(in.agent_temp_folders.size(), 2u);
  EXPECT_TRUE(in.agent_temp_folders[0].starts_with("/tmp" + owner)) << in.agent_temp_folders[0];
  // The invalid byte is replaced in the text form, so the entry is compared with the converted
  // name, not with the raw path.
  EXPECT_TRUE(in.agent_temp_folders[1].starts_with(text::utf8_lossy(tmp.string()) + owner)) << in.agent_temp_folders[1];
}

TEST(PrepareRights, AgentTemporaryFolders) {
  using V = std::vector<std::string>;
  // Slashes and blanks both become dashes, so /w/my app gives -w-my-app.
  EXPECT_EQ(agent_temp_folders({"/tmp", "/var/tmp/"}, 1000, "/w/my app", "ab-1"),
            (V{"/tmp/claude-1000/-w-my-app/ab-1", "/var/tmp/claude-1000/-w-my-app/ab-1"}));
  // The two spellings are the same folder once the slash is dropped, and it is listed once.
  EXPECT_EQ(agent_temp_folders({"/tmp", "/tmp/"}, 1, "/w", "ab"), (V{"/tmp/claude-1/-w/ab"}));
  EXPECT_EQ(agent_temp_folders({"/tmp", "/"}, 1, "/w", "ab").size(), 1u);
  // An id with an underscore, or an empty one, yields no folder at all, not a path with that part
  // missing.
  EXPECT_TRUE(agent_temp_folders({"/tmp"}, 1, "/w", "a_b").empty());
  EXPECT_TRUE(agent_temp_folders({"/tmp"}, 1, "/w", "").empty());
  // One dash a character, whatever its bytes; an id of any length.
  EXPECT_EQ(agent_temp_folders({"/tmp"}, 1000, "/w/caf\u00e9", "ab"), (V{"/tmp/claude-1000/-w-caf-/ab"}));
  const std::string long_id(65, 'a');
  EXPECT_EQ(agent_temp_folders({"/tmp"}, 1, "/w", long_id), (V{"/tmp/claude-1/-w/" + long_id}));
}

}  // namespace
}  // namespace ondrel::testing

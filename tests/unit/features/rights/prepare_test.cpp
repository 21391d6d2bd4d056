#include "features/rights/prepare.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "features/roles/roles.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;
namespace fs = std::filesystem;

Role builtin_role(std::string_view id) {
  for (auto& r : default_roles_registry().roles)
    if (r.id == id) return r;
  return {};
}

void sh(const std::string& line) { ASSERT_EQ(std::system(("(" + line + ") >/dev/null 2>&1").c_str()), 0) << line; }

// A clone whose origin has a main branch, so the base line is origin/main.
struct Repo {
  Sandbox sb;
  fs::path work = sb.path("work");
  fs::path data = sb.path("data");
  Repo() {
    sb.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
    sb.set_env("CARGO_TARGET_DIR", std::nullopt);
    sb.set_env("CARGO_BUILD_TARGET_DIR", std::nullopt);
    sb.set_env("CARGO_HOME", sb.mkdir("cargo").string());
    const std::string o = sb.path("origin").string();
    sh("git init -q -b main '" + o + "' && cd '" + o +
       "' && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && git clone -q '" + o + "' '" +
       work.string() + "'");
  }
};

TEST(PrepareRights, DeveloperOnATaskWritesAPrivateDocument) {
  Repo r;
  r.sb.write("work/specs/42/features.json", R"({"features":[{"tests":["tests/a.py::t"]}]})");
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
  EXPECT_EQ(read_text(made->file), doc.dump(2));
  EXPECT_EQ(doc["base_ref"], "origin/main");
  EXPECT_EQ(doc["base_commit"].get<std::string>().size(), 40u);
  EXPECT_EQ(doc["feature_list"], "specs/42/features.json");
  EXPECT_EQ(doc["bindings"]["tests"], Json::array({r.work.string() + "/tests/a.py"}));
  // The repository's shared build folder, private and named after it.
  ASSERT_TRUE(made->inputs.build);
  const fs::path build = *made->inputs.build;
  EXPECT_EQ(build.parent_path(), fs::canonical(r.data) / "builds");
  EXPECT_TRUE(build.filename().string().starts_with("work-")) << build;
  EXPECT_EQ(mode_of(build / "cargo-target"), 0700u);
  auto own = doc["bindings"]["own_worktree"];
  EXPECT_EQ(own.front(), r.work.string());
  EXPECT_EQ(own.back(), build.string());

  // Written again: replaced whole, still private.
  fs::permissions(made->file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(
      prepare_role_rights(r.data, "aB-12", builtin_role("developer"), r.work.string(), std::nullopt, "c0ffee-1"));
  EXPECT_EQ(mode_of(made->file), 0600u);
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
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().sentence, "The rights file would lie inside the session's own_worktree folder (" +
                                         r.work.string() + "), so the session was not started.");
  // A rights folder that is a link elsewhere is not followed.
  r.sb.mkdir("data/rights");
  fs::create_directory_symlink(r.sb.mkdir("elsewhere"), r.data / "rights" / "cd");
  auto linked = prepare_role_rights(r.data, "cd", builtin_role("tester"), r.work.string(), std::nullopt, "c");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(fs::exists(r.sb.path("elsewhere/rights.json")));
}

// A data folder the system refuses keeps the system's sentence, with its code.
TEST(PrepareRights, DataFolderTheSystemRefusesCarriesItsCode) {
  Repo r;
  struct Case {
    fs::path data;
    ErrorCode code;
    const char* text;
  };
  std::vector<Case> cases = {{folder_never_there(), ErrorCode::missing, "No such file or directory (os error 2)"}};
  if (auto shut = folder_not_writable(r.sb))
    cases.push_back({*shut, ErrorCode::permission_denied, "Permission denied (os error 13)"});
  for (const auto& c : cases) {
    auto made = prepare_role_rights(c.data, "ab", builtin_role("tester"), r.work.string(), std::nullopt, "c");
    ASSERT_FALSE(made) << c.data;
    EXPECT_EQ(made.error(), Failure(c.code, c.text)) << c.data;
  }
}

TEST(PrepareRights, BuildFolderIsLeftToThePersonsCargoSettings) {
  Repo r;
  r.sb.set_env("CARGO_TARGET_DIR", "");
  r.sb.write("work/.cargo/config.toml", "# target-dir = \"x\"\n[build]\njobs = 2\n");
  auto plain = prepare_role_rights(r.data, "a1", builtin_role("developer"), r.work.string(), std::nullopt, "c");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->inputs.build);

  for (const char* line : {"target-dir = \"t\"", "build.target-dir=\"t\"", "\"target-dir\" = 't'",
                           "build = { jobs = 2, target-dir = \"t\" }"}) {
    r.sb.write("work/.cargo/config.toml", line);
    EXPECT_TRUE(cargo_config_sets(r.work.string() + "/sub", std::nullopt, "target-dir")) << line;
  }
  r.sb.write("work/.cargo/config.toml", "target-directory = 1\n");
  EXPECT_FALSE(cargo_config_sets(r.work.string(), std::nullopt, "target-dir"));

  r.sb.write("cargo/config.toml", "[build]\ntarget-dir = \"/t\"\n");
  auto none = prepare_role_rights(r.data, "a2", builtin_role("developer"), r.work.string(), std::nullopt, "c");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->inputs.build);
  r.sb.set_env("CARGO_HOME", "");
  r.sb.set_env("CARGO_TARGET_DIR", "/elsewhere");
  auto set = prepare_role_rights(r.data, "a3", builtin_role("developer"), r.work.string(), std::nullopt, "c");
  EXPECT_FALSE(set->inputs.build);
}

TEST(PrepareRights, AgentTemporaryFolders) {
  using V = std::vector<std::string>;
  EXPECT_EQ(agent_temp_folders({"/tmp", "/var/tmp/"}, 1000, "/w/my app", "ab-1"),
            (V{"/tmp/claude-1000/-w-my-app/ab-1", "/var/tmp/claude-1000/-w-my-app/ab-1"}));
  EXPECT_EQ(agent_temp_folders({"/tmp", "/tmp/"}, 1, "/w", "ab"), (V{"/tmp/claude-1/-w/ab"}));
  EXPECT_EQ(agent_temp_folders({"/tmp", "/"}, 1, "/w", "ab").size(), 1u);
  EXPECT_TRUE(agent_temp_folders({"/tmp"}, 1, "/w", "a_b").empty());
  EXPECT_TRUE(agent_temp_folders({"/tmp"}, 1, "/w", "").empty());
  // One dash a character, whatever its bytes; an id of any length.
  EXPECT_EQ(agent_temp_folders({"/tmp"}, 1000, "/w/caf\u00e9", "ab"), (V{"/tmp/claude-1000/-w-caf-/ab"}));
  const std::string long_id(65, 'a');
  EXPECT_EQ(agent_temp_folders({"/tmp"}, 1, "/w", long_id), (V{"/tmp/claude-1/-w/" + long_id}));
}

}  // namespace
}  // namespace ondrel::testing

/*
 * Checks the folders that cargo builds and the sccache compiler cache share between worktrees: how
 * they are named, set up through shell text, refused and pruned. The set-up tests run the
 * generated script in a real shell and read back the variables it exported, so running it also
 * makes folders and may start a cache server. The local cache tests call the application's own
 * code, which works from a stored login environment that must be reset and adopted again after a
 * variable changes. The pruning tests give folders false ages and check which ones remain.
 */
#include "features/rights/build_folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "../git/git_fixture.hpp"
#include "base/process.hpp"
#include "features/rights/checks.hpp"
#include "features/rights/compiler_cache.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;
namespace fs = std::filesystem;

// A valid folder key: a name, a dash and sixteen hex digits. The tests put "build-" or "sccache-"
// before it.
const std::string kKey = "app-0123456789abcdef";

TEST(FolderKey, Shapes) {
  // Dots, underscores and capital hex digits are allowed.
  for (const char* ok : {"myrepo-0123456789abcdef", "my.repo_x-ABCDEF0123456789"})
    EXPECT_TRUE(is_valid_folder_key(ok)) << ok;
  // The refused keys start with "-" or ".", have fifteen digits, end in a letter that is no hex
  // digit, lack a name, hold a blank or are empty.
  for (const char* bad : {"-x-0123456789abcdef", ".x-0123456789abcdef", "x-0123456789abcde", "x-0123456789abcdeg",
                          "-0123456789abcdef", "a b-0123456789abcdef", ""})
    EXPECT_FALSE(is_valid_folder_key(bad)) << bad;
  // A trailing slash must not give a worktree a second key, or its builds would be split over two
  // folders. A relative path or one with ".." gets no key.
  EXPECT_EQ(worktree_folder_key("/r/.git", "/a/b/"), worktree_folder_key("/r/.git", "/a/b"));
  EXPECT_EQ(worktree_folder_key("/r/.git", "a/b"), std::nullopt);
  EXPECT_EQ(worktree_folder_key("/r/.git", "/a/../b"), std::nullopt);
}

TEST(BuildSetup, GivesAPrefixOnlyForTheExpectedFolders) {
  EXPECT_TRUE(shared_build_setup("/tmp/base/build-x-0123456789abcdef", "/home/u/p", std::nullopt, true));
  // The last part of the build folder must be exactly "build-" and a valid key, and the project
  // path must be absolute. Otherwise there is no prefix.
  EXPECT_FALSE(shared_build_setup("/tmp/base/builds-x-0123456789abcdef", "/home/u/p", std::nullopt, true));
  EXPECT_FALSE(shared_build_setup("/tmp/base/build-x", "/home/u/p", std::nullopt, true));
  EXPECT_FALSE(shared_build_setup("/tmp/base/build-x-0123456789abcdef", "home/u/p", std::nullopt, true));
  auto p = shared_build_setup("/b/build-x-0123456789abcdef", "/p", std::string("/b/sccache-x-0123456789abcdef"), false);
  ASSERT_TRUE(p);
  // The closing "; " lets a caller put its command straight after the prefix.
  EXPECT_TRUE(p->ends_with("; "));
  EXPECT_EQ(p->find("sccache"), std::string::npos);  // sharing off
  auto shared = shared_build_setup("/b/build-x-0123456789abcdef", "/p", std::string("/b/sccache-x-0123456789abcdef"),
                                   true);
  ASSERT_TRUE(shared);
  EXPECT_NE(shared->find("SCCACHE_SERVER_UDS='/b/sccache-x-0123456789abcdef/server.sock'"), std::string::npos);
  // The folder's path has 120 bytes here, and "/server.sock" brings it to 132. A Unix socket
  // address on Linux has room for 108, so such a folder is refused.
  EXPECT_EQ(split_sccache_folder("/b/" + std::string(90, 'a') + "/sccache-x-0123456789abcdef"), std::nullopt);
  EXPECT_EQ(split_sccache_folder("rel/sccache-x-0123456789abcdef"), std::nullopt);
}

// Runs "<prefix> env" (or another command) with a controlled environment:
// the sandbox as HOME and cargo's home, no wrapper or target variables.
class BuildPrefixTest : public ::testing::Test, public GitSandbox {
 protected:
  // Whatever the person running the tests has set for cargo or sccache would change what the
  // prefix does, so it is removed first.
  BuildPrefixTest() {
    for (const char* v : {"CARGO_TARGET_DIR", "CARGO_BUILD_TARGET_DIR", "RUSTC_WRAPPER", "CARGO_BUILD_RUSTC_WRAPPER",
                          "RUSTC_WORKSPACE_WRAPPER", "CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER", "SCCACHE_DIR",
                          "SCCACHE_SERVER_PORT", "SCCACHE_SERVER_UDS", "SCCACHE_CONF", "XDG_CONFIG_HOME"})
      set_env(v, std::nullopt);
    // rustup looks below HOME by default. Its real place is fixed before HOME moves into the
    // sandbox, or cargo would find no toolchain.
    if (passwd* pw = ::getpwuid(::getuid()); pw && !getenv("RUSTUP_HOME"))
      set_env("RUSTUP_HOME", std::string(pw->pw_dir) + "/.rustup");
    // Taken from the account's entry, not from HOME, so that the tests can still find the real
    // cargo.
    if (passwd* pw = ::getpwuid(::getuid())) real_cargo_bin = std::string(pw->pw_dir) + "/.cargo/bin";
    set_env("HOME", root.string());
    set_env("CARGO_HOME", path("cargo-home").string());
    fs::create_directories(path("base"));
    fs::create_directories(path("project"));
    ::chmod(path("base").c_str(), 0700);
    // Links in the temporary path are resolved, so that the paths expected below can be compared
    // as plain text.
    base = fs::canonical(path("base")).string();
    build = base + "/build-" + kKey;
  }
  // The variables the prefix exported, one "NAME=value" per line.
  std::map<std::string, std::string> exported(const std::string& prefix) {
    // Running this has lasting effects: the prefix makes its folders before env prints the
    // variables.
    auto r = process::run(process::Command::argv("/bin/sh", {"-c", prefix + "env"}));
    std::map<std::string, std::string> vars;
    // A shell that could not be started gives an empty map.
    if (!r) return vars;
    std::istringstream in(r->out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    return vars;
  }
  std::string base, build, real_cargo_bin;
};

TEST_F(BuildPrefixTest, ExportsPrivateFoldersUnlessSomethingIsOff) {
  auto prefix = shared_build_setup(build, path("project").string(), std::nullopt, true);
  ASSERT_TRUE(prefix);
  // The folders checked below exist because the prefix has run here.
  auto vars = exported(*prefix);
  EXPECT_EQ(vars["ONDREL_WS_BUILD"], build);
  EXPECT_EQ(vars["CARGO_BUILD_TARGET_DIR"], build + "/cargo-target");
  EXPECT_EQ(mode_of(build), 0700u);
  EXPECT_EQ(mode_of(build + "/cargo-target"), 0700u);
  // Run again: the existing private folders are accepted.
  EXPECT_EQ(exported(*prefix)["ONDREL_WS_BUILD"], build);

  // A link inside cargo's target folder: nothing is exported.
  fs::create_directory_symlink("/etc", build + "/cargo-target/debug");
  EXPECT_EQ(exported(*prefix).count("ONDREL_WS_BUILD"), 0u);
  // The link has to go, or it would also decide the checks of the project's configuration.
  fs::remove(build + "/cargo-target/debug");

  // The project names its own target folder, outside a comment.
  write("project/.cargo/config.toml", "# target-dir = \"x\"\n");
  EXPECT_EQ(exported(*prefix)["ONDREL_WS_BUILD"], build);
  // The key is found inside an inline table too, not just at the start of a line.
  write("project/.cargo/config.toml", "build = { jobs = 2, target-dir = \"x\" }\n");
  EXPECT_EQ(exported(*prefix).count("ONDREL_WS_BUILD"), 0u);
}

// The probe on its own with a fake sccache that prints a version; the
// person's own set-up (SCCACHE_SERVER_UDS) ends the probe right after the
// version check.
TEST_F(BuildPrefixTest, AcceptsSccacheFromVersionNineOn) {
  set_env("SCCACHE_SERVER_UDS", path("user.sock").string());
  struct Case {
    std::string version;
    bool used;
  };
  // The parts of a version are compared as numbers: 0.10.1 is newer than 0.9.0, though it sorts
  // before it as text. A suffix such as "-beta" does not matter, and the program's name must
  // match.
  for (const Case& c : std::vector<Case>{{"sccache 0.8.2", false},
                                         {"sccache 0.4.0-pre.6", false},
                                         {"sccache 0.9.0", true},
                                         {"sccache 0.10.1", true},
                                         {"sccache 1.0.0", true},
                                         {"sccache 0.9.1-beta", true},
                                         {"sccash 1.0.0", false}}) {
    write("fake/sccache", "#!/bin/sh\necho '" + c.version + "'\n");
    ::chmod(path("fake/sccache").c_str(), 0755);
    // After the script, "sh" fills $0. The base folder, the cache folder's name and the project
    // become $1, $2 and $3.
    auto cmd = process::Command::argv("/bin/sh", {"-c", sccache_probe_script(), "sh", base, "sccache-" + kKey,
                                                  path("project").string()});
    // The fake comes first in PATH, so an installed sccache is not asked instead.
    cmd.env("PATH", path("fake").string() + ":/usr/bin:/bin");
    auto r = process::run(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success(), c.used) << c.version;
  }
  // An empty RUSTC_WRAPPER is a wrapper of the person's own.
  auto cmd = process::Command::argv("/bin/sh", {"-c", sccache_probe_script(), "sh", base, "sccache-" + kKey, "/"});
  cmd.env("PATH", path("fake").string() + ":/usr/bin:/bin").env("RUSTC_WRAPPER", "");
  auto r = process::run(cmd);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success());
}

// The project's cargo configuration names a wrapper of its own: no sccache.
// A "#" before the key, or a blank inside it, is no such line.
TEST_F(BuildPrefixTest, AProjectsOwnWrapperKeepsSccacheOut) {
  set_env("SCCACHE_SERVER_UDS", path("user.sock").string());
  // The version is good enough, so the configuration line alone decides each case.
  write("fake/sccache", "#!/bin/sh\necho 'sccache 0.9.0'\n");
  ::chmod(path("fake/sccache").c_str(), 0755);
  struct Case {
    const char* line;
    bool used;
  };
  // The key is recognised bare, dotted, quoted with blanks around the dot, indented or in an
  // inline table. In the last case a longer key merely begins with the same letters, so it does
  // not count.
  for (const Case& c : std::vector<Case>{{"rustc-wrapper = \"x\"", false},
                                         {"build.rustc-wrapper=\"x\"", false},
                                         {"build . 'rustc-wrapper' = \"x\"", false},
                                         {"build = { jobs = 2, rustc-wrapper = \"x\" }", false},
                                         {"  rustc-workspace-wrapper = \"x\"", false},
                                         {"# rustc-wrapper = \"x\"", true},
                                         {"\"a#b\".rustc-wrapper = \"w\"", true},
                                         {"rustc- wrapper = \"w\"", true},
                                         {"rustc-wrapper-x = \"w\"", true}}) {
    write("project/.cargo/config.toml", std::string(c.line) + "\n");
    auto cmd = process::Command::argv("/bin/sh", {"-c", sccache_probe_script(), "sh", base, "sccache-" + kKey,
                                                  path("project").string()});
    cmd.env("PATH", path("fake").string() + ":/usr/bin:/bin");
    auto r = process::run(cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success(), c.used) << c.line;
  }
}

TEST_F(BuildPrefixTest, RefusesDebiansOldSccache) {
  // Without the package there is nothing to refuse, so the test is skipped.
  if (!fs::exists("/usr/bin/sccache")) GTEST_SKIP() << "Debian's sccache is not installed";
  write("only/.keep", "");
  fs::create_symlink("/usr/bin/sccache", path("only/sccache"));
  set_env("PATH", path("only").string() + ":/usr/bin:/bin");
  auto prefix = shared_build_setup(build, path("project").string(), base + "/sccache-" + kKey, true);
  auto vars = exported(*prefix);
  // Refusing the compiler cache does not cost the shared build folder, which is still exported.
  EXPECT_EQ(vars["ONDREL_WS_BUILD"], build);
  EXPECT_EQ(vars.count("RUSTC_WRAPPER"), 0u);
}

// The stand-in sccache (0.10) serves the cache's socket and a real cargo
// build lands in the shared target folder through it.
TEST_F(BuildPrefixTest, SharesTheCompilerCacheWithARealCargoBuild) {
  const std::string standin = std::string(ONDREL_TEST_BINARY_DIR) + "/standins/sccache/sccache";
  if (!fs::exists(real_cargo_bin + "/cargo")) GTEST_SKIP() << "cargo is not installed";
  write("tools/.keep", "");
  fs::create_symlink(standin, path("tools/sccache"));
  set_env("PATH", path("tools").string() + ":" + real_cargo_bin + ":/usr/bin:/bin");
  write("project/Cargo.toml", "[package]\nname = \"hello\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write("project/src/main.rs", "fn main() { println!(\"hi\"); }\n");
  const std::string cache = base + "/sccache-" + kKey;
  auto prefix = shared_build_setup(build, path("project").string(), cache, true);
  ASSERT_TRUE(prefix);
  // Running the prefix also starts the cache server, which is why its socket can be looked for
  // below.
  auto vars = exported(*prefix);
  EXPECT_EQ(vars["RUSTC_WRAPPER"], "sccache");
  EXPECT_EQ(vars["SCCACHE_DIR"], cache);
  EXPECT_EQ(vars["SCCACHE_CACHE_SIZE"], "5G");
  EXPECT_EQ(vars["SCCACHE_SERVER_UDS"], cache + "/server.sock");
  EXPECT_EQ(vars["SCCACHE_IGNORE_SERVER_IO_ERROR"], "1");
  EXPECT_EQ(mode_of(cache), 0700u);
  struct stat st{};
  // lstat does not follow links, so a link to a socket elsewhere would not pass.
  ASSERT_EQ(::lstat((cache + "/server.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The package has no dependencies, so the build needs no network.
  auto cmd =
      process::Command::argv("/bin/sh", {"-c", *prefix + "cargo build -q --offline"}).in(path("project").string());
  process::RunOptions opts;
  opts.time_limit = std::chrono::minutes(5);
  auto r = process::run(cmd, opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->err;
  EXPECT_TRUE(fs::exists(build + "/cargo-target/debug/hello"));
  EXPECT_FALSE(fs::exists(path("project/target")));
  EXPECT_NE(read_text(cache + "/standin.log").find("compile"), std::string::npos);

  // The server outlives the shell that started it, so it is told to stop through its own socket.
  auto stop = process::Command::argv(standin, {"--stop-server"});
  stop.env("SCCACHE_SERVER_UDS", cache + "/server.sock");
  (void)process::run(stop);
}

TEST(SocketFolder, TellsAPrivateFolderApart) {
  Sandbox box;
  // The text holds a backslash, an "x" and two zeros, not a NUL byte.
  EXPECT_EQ(socket_folder_problem("\\x00abc"), "is an abstract socket, which every user can connect to");
  EXPECT_EQ(socket_folder_problem("rel/s.sock"), std::nullopt);
  // Mode 0777 lets others both write and enter, and writing is what gets reported. With 0711 they
  // can just enter. The socket itself is not created, so the folder's mode is enough for an
  // answer.
  for (auto [mode, want] :
       std::vector<std::pair<mode_t, std::optional<std::string>>>{{0777, "sits in a folder other users can write to"},
                                                                  {0711, "sits in a folder other users can enter"},
                                                                  {0700, std::nullopt}}) {
    fs::create_directories(box.path("d"));
    ::chmod(box.path("d").c_str(), mode);
    EXPECT_EQ(socket_folder_problem(box.path("d/s.sock").string()), want) << mode;
  }
}

// A missing minor number is fine from 1 on, but "sccache 0" and "sccache 0." do not show that they
// reach 0.9. Blanks around the version and text on later lines are ignored; the name has to be on
// the first line.
TEST(SccacheVersion, FromNineOn) {
  struct Case {
    const char* out;
    bool ok;
  } cases[] = {{"sccache 0.8.2\n", false}, {"sccache 0.9.0", true},      {"  sccache 0.10.1 \nmore", true},
               {"sccache 1", true},        {"sccache 2\n", true},        {"sccache 0", false},
               {"sccache 0.", false},      {"sccache 12345678.0", true}, {"sccash 1.0.0", false},
               {"x\nsccache 1.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(accepted_sccache_version(c.out), c.ok) << c.out;
}

// The application's own cache on this computer, served by the stand-in
// sccache: one folder per repository and its socket beside the folder.
class LocalCacheTest : public ::testing::Test, public GitSandbox {
 protected:
  LocalCacheTest() {
    for (const char* v : {"RUSTC_WRAPPER", "CARGO_BUILD_RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER",
                          "CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER", "SCCACHE_DIR", "SCCACHE_SERVER_PORT",
                          "SCCACHE_SERVER_UDS", "SCCACHE_CONF", "XDG_CONFIG_HOME", "APPDATA"})
      set_env(v, std::nullopt);
    set_env("HOME", root.string());
    set_env("CARGO_HOME", path("cargo-home").string());
    write("tools/.keep", "");
    // standin is declared further down but has its value already, since members are initialised
    // before the constructor's body runs.
    fs::create_symlink(standin, path("tools/sccache"));
    set_env("PATH", path("tools").string() + ":/usr/bin:/bin");
    // The login environment is kept once read. Without the reset and the adoption, the code under
    // test would not see the variables set above.
    reset_login_env_cache();
    EXPECT_TRUE(adopt_own_env_as_login_env());
    sh("git init -q repo && git -C repo commit -q --allow-empty -m one");
  }
  // Servers would otherwise go on running after the test. A socket may be listed more than once;
  // the result of stopping it is ignored.
  ~LocalCacheTest() override {
    for (const auto& socket : started) {
      auto stop = process::Command::argv(standin, {"--stop-server"});
      stop.env("SCCACHE_SERVER_UDS", socket);
      (void)process::run(stop);
    }
  }
  std::map<std::string, std::string> cache_env() {
    std::map<std::string, std::string> vars;
    // This call may start a server, so the socket it names is noted for the destructor.
    for (auto& [k, v] : shared_compiler_cache_env(true, path("data"), path("repo").string())) vars[k] = v;
    if (vars.contains("SCCACHE_SERVER_UDS")) started.push_back(vars["SCCACHE_SERVER_UDS"]);
    return vars;
  }
  const std::string standin = std::string(ONDREL_TEST_BINARY_DIR) + "/standins/sccache/sccache";
  std::vector<std::string> started;
};

TEST_F(LocalCacheTest, ServesEachRepositoryOnASocketBesideItsFolder) {
  auto first = cache_env();
  ASSERT_EQ(first.size(), 5u);
  // A server of an earlier version inside the cache folder is sent away.
  const std::string folder = first["SCCACHE_DIR"];
  const std::string old = folder + "/server.sock";
  // Starts a second server on the same cache folder, with its socket inside that folder.
  auto start_old = process::Command::argv(standin, {"--start-server"});
  start_old.env("SCCACHE_SERVER_UDS", old).env("SCCACHE_DIR", folder);
  ASSERT_TRUE(process::run(start_old));
  // Noted as well, in case the code under test does not stop it.
  started.push_back(old);
  ASSERT_TRUE(fs::is_socket(old));

  // Asking for the environment a second time is what sends the old server away.
  auto vars = cache_env();
  const std::string base = fs::canonical(path("data")).string();
  const std::string name = fs::path(folder).filename().string();
  EXPECT_TRUE(name.starts_with("repo-")) << name;
  EXPECT_EQ(folder, base + "/sccache/" + name);
  // The socket is named after the last sixteen characters of the folder's name:
  // repo-0123456789abcdef is served at 0123456789abcdef.sock beside it.
  EXPECT_EQ(vars["SCCACHE_SERVER_UDS"], base + "/sccache/" + name.substr(name.size() - 16) + ".sock");
  EXPECT_EQ(vars["SCCACHE_DIR"], folder);
  EXPECT_EQ(vars["RUSTC_WRAPPER"], path("tools/sccache").string());
  EXPECT_TRUE(fs::is_socket(vars["SCCACHE_SERVER_UDS"]));
  // symlink_status does not follow links, so even a dangling link left at the old place would fail
  // this.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
}

// The person's own server socket in a folder others can reach is told on
// standard error, also when their sccache is too old to be used.
TEST_F(LocalCacheTest, WarnsOfTheUsersOwnSocketWhateverTheVersion) {
  fs::create_directories(path("open"));
  ::chmod(path("open").c_str(), 0777);
  set_env("SCCACHE_SERVER_UDS", path("open/s.sock").string());
  // The constructor has already stored an environment, without this socket, so it has to be read
  // anew.
  reset_login_env_cache();
  ASSERT_TRUE(adopt_own_env_as_login_env());
  const std::string warning =
      "sccache: your SCCACHE_SERVER_UDS sits in a folder other users can write to; use a folder only you can enter\n";
  struct Case {
    const char* version;
    size_t pairs;
  };
  // The old version gives no variables and the newer one a single pair, yet the warning must be
  // the same for both.
  for (const Case& c : {Case{"sccache 0.8.2", 0}, Case{"sccache 0.10.1", 1}}) {
    fs::remove(path("tools/sccache"));
    write("tools/sccache", std::string("#!/bin/sh\necho '") + c.version + "'\n");
    ::chmod(path("tools/sccache").c_str(), 0755);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache_env().size(), c.pairs) << c.version;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning) << c.version;
  }
}

// The person's own set-up - here a configuration file in APPDATA - keeps
// the application's server away; a cache folder that cannot be made
// private says why on standard error.
TEST_F(LocalCacheTest, StandsBackOrSaysWhy) {
  // On Linux a backslash is an ordinary character in a file name, so this makes one oddly named
  // file directly in appdata, not nested folders.
  write("appdata/Mozilla\\sccache\\config\\config", "");
  set_env("APPDATA", path("appdata").string());
  reset_login_env_cache();
  ASSERT_TRUE(adopt_own_env_as_login_env());
  EXPECT_TRUE(cache_env().empty());
  // Standing back leaves no trace: not even the cache's folder is made.
  EXPECT_FALSE(fs::exists(path("data/sccache")));

  // An empty APPDATA ends the person's own set-up, so the next steps get as far as making the
  // folder.
  set_env("APPDATA", "");
  reset_login_env_cache();
  ASSERT_TRUE(adopt_own_env_as_login_env());
  // A data folder that cannot be made: the making's own reason.
  fs::create_directory_symlink(path("gone"), path("data"));
  ::testing::internal::CaptureStderr();
  // The link leads nowhere. It takes up the name, so a folder cannot be made there, and the system
  // answers "File exists".
  EXPECT_TRUE(cache_env().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "sccache cache for " + path("repo").string() + ": File exists\n");
  // Removes the link itself, so that the next write can make a real data folder.
  fs::remove(path("data"));

  // The data folder is fine this time, but a plain file stands where the cache's folder belongs,
  // which gives a message of its own.
  write("data/sccache", "a file");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cache_env().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "sccache cache for " + path("repo").string() +
                ": sccache is not a plain folder (Not a directory (os error 20))\n");
}

// Only a file at a configuration's place is a set-up of the person's own:
// a folder there leaves the application's cache in use.
TEST_F(LocalCacheTest, CountsAConfigurationFileOnly) {
  struct Case {
    const char* what;
    bool folder;
    size_t pairs;
  };
  for (const Case& c : {Case{"a folder", true, 5}, Case{"a file", false, 0}}) {
    // The first round leaves a folder where the second needs a file, so the place is cleared each
    // time.
    fs::remove_all(path(".config/sccache"));
    if (c.folder) fs::create_directories(path(".config/sccache/config"));
    else write(".config/sccache/config", "");
    EXPECT_EQ(cache_env().size(), c.pairs) << c.what;
  }
}

// ---- pruning

class PruneTest : public ::testing::Test, public Sandbox {
 protected:
  fs::path builds() const { return path("data/builds"); }
  // Makes a build folder of the given age. Extra seconds add to the age, and negative ones take
  // from it.
  void make(const std::string& name, int age_days, int extra_seconds = 0) {
    const fs::path f = builds() / name;
    fs::create_directories(f / "cargo-target");
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(24 * age_days) -
                   std::chrono::seconds(extra_seconds);
    // The times are set after the folders are made, since making cargo-target would renew the
    // outer folder's time.
    fs::last_write_time(f / "cargo-target", t);
    fs::last_write_time(f, t);
  }
};

TEST_F(PruneTest, RemovesOnlyUnkeptFoldersOlderThanTheLimit) {
  // A data folder without builds is no error; nothing is removed.
  EXPECT_TRUE(prune_build_folders(path("data"), std::chrono::hours(24 * 30), 256, {}).empty());  // no builds
  // One minute short of the limit of 30 days; the next folder is one minute past it.
  make("young-0123456789abcdef", 30, -60);
  make("old-0123456789abcdef", 30, 60);
  make("kept-0123456789abcdef", 90);
  make("fresh-0123456789abcdef", 90);
  // This renews the time of cargo-target but not of the outer folder, which stays 90 days old. The
  // folder must survive, so its age cannot be judged by the outer time alone.
  fs::create_directories(builds() / "fresh-0123456789abcdef/cargo-target/release/deps");  // used just now
  make("noname", 90);
  // What an earlier pruning left half done is removed whatever its age, provided a valid key
  // follows ".prune-". It is not named in the result.
  fs::create_directories(builds() / ".prune-gone-0123456789abcdef/x");
  fs::create_directories(builds() / ".prune-notakey");
  write("data/builds/file-0123456789abcdef", "x");
  // The link's target does not exist, so the check below needs symlink_status; a plain exists
  // would follow the link and report it gone.
  fs::create_directory_symlink(path("elsewhere"), builds() / "link-0123456789abcdef");
  auto removed = prune_build_folders(path("data"), std::chrono::hours(24 * 30), 256, {"kept-0123456789abcdef"});
  EXPECT_EQ(removed, std::vector<std::string>{"old-0123456789abcdef"});
  for (const char* left : {"young-0123456789abcdef", "kept-0123456789abcdef", "fresh-0123456789abcdef", "noname",
                           ".prune-notakey", "file-0123456789abcdef", "link-0123456789abcdef"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(builds() / left))) << left;
  EXPECT_FALSE(fs::exists(builds() / ".prune-gone-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(builds() / "old-0123456789abcdef"));
}

TEST_F(PruneTest, ExaminesAtMostTheLimit) {
  // A walk whose limit is reached stops there: a leftover is not removed either.
  make("n-0123456789abcdef", 40);
  fs::create_directories(builds() / ".prune-gone-0123456789abcdef");
  EXPECT_TRUE(prune_build_folders(path("data"), std::chrono::hours(24 * 30), 0, {}).empty());
  EXPECT_TRUE(fs::exists(builds() / ".prune-gone-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(builds() / "n-0123456789abcdef"));

  // With the first one, 301 folders are old enough, but a single call removes no more than 256.
  for (int i = 0; i < 300; ++i) make("n" + std::to_string(i) + "-0123456789abcdef", 40);
  EXPECT_EQ(prune_build_folders(path("data"), std::chrono::hours(24 * 30), 256, {}).size(), 256u);
}

TEST_F(PruneTest, KeepsTheFoldersOfKeptSessions) {
  // The paths written into the rights files are compared with the data folder's, so both start
  // from the same resolved path.
  const fs::path data = fs::canonical(path(".")) / "data";
  fs::create_directories(data / "builds");
  auto rights = [&](const std::string& id, const std::string& bound) {
    write("data/rights/" + id + "/rights.json", R"({"bindings":{"own_worktree":[")" + bound + R"("]}})");
  };
  rights("aaaa-1", (data / "builds" / kKey).string());
  // The callback turns this session down, so its folder is not counted as in use.
  rights("bbbb-2", (data / "builds" / "other-0123456789abcdef").string());
  // Bound to a folder outside builds, so it does not count, although its name is a valid key.
  rights("cccc-3", "/work/tree/x-0123456789abcdef");
  // The callback would accept this name; it is left out because it is no session id.
  rights("not a session", (data / "builds" / "stray-0123456789abcdef").string());
  write("data/rights/dddd-4", "a stray file");
  // The parent is compared part by part: a trailing or doubled "/" and a
  // "." part change nothing.
  rights("eeee-5", (data / "builds").string() + "/slash-0123456789abcdef/");
  rights("ffff-6", (data / "builds").string() + "/./dot-0123456789abcdef");
  rights("aaaa-7", data.string() + "//builds//double-0123456789abcdef");
  auto in_use = build_folders_in_use(data, [](std::string_view id) { return id != "bbbb-2"; });
  EXPECT_EQ(in_use,
            (std::set<std::string>{kKey, "slash-0123456789abcdef", "dot-0123456789abcdef", "double-0123456789abcdef"}));
  // A data folder that does not exist gives an empty set, not an error.
  EXPECT_TRUE(build_folders_in_use(path("nowhere"), [](std::string_view) { return true; }).empty());
}

TEST_F(PruneTest, PrunesTheBuildFolderOfARemovedWorktree) {
  const std::string wt = path("repo-wt/x").string();
  const std::string common = path("repo/.git").string();
  // The key comes from the two paths alone, so it can still be worked out once the worktree is
  // gone.
  const std::string key = *worktree_folder_key(common, wt);
  fs::create_directories(builds() / key / "cargo-target");
  fs::create_directories(wt);
  EXPECT_EQ(prune_local_build_folder(path("data"), wt, common), std::nullopt);  // the worktree is still there
  // The build folder may go only after its worktree has, so the same call now removes it and
  // answers its key.
  fs::remove_all(wt);
  EXPECT_EQ(prune_local_build_folder(path("data"), wt, common), key);
  EXPECT_FALSE(fs::exists(builds() / key));

  // A link in its place is left alone.
  fs::create_directory_symlink(path("elsewhere"), builds() / key);
  EXPECT_EQ(prune_local_build_folder(path("data"), wt, common), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(builds() / key));
  // Clears the link so that nothing of this key is left under builds.
  fs::remove(builds() / key);

  // The host's form of the same, run here below a base of its own.
  fs::create_directories(path("hostbase/build-" + key + "/cargo-target"));
  // The base is given as ready shell text, so the caller has to quote it. The worktree and the
  // common folder are passed as plain paths.
  auto cmd = build_prune_command(process::shell_quote(path("hostbase").string()), wt, common);
  ASSERT_TRUE(cmd);
  auto r = process::run(process::Command::argv("bash", {"-c", *cmd}));
  ASSERT_TRUE(r && r->success());
  EXPECT_FALSE(fs::exists(path("hostbase/build-" + key)));
  // The command removes the one build folder and leaves the base in place.
  EXPECT_TRUE(fs::exists(path("hostbase")));
  // A relative worktree path gives no command at all.
  EXPECT_EQ(build_prune_command("'/b'", "rel/x", common), std::nullopt);

  // A "@@build" block with a relative folder starts nothing.
  EXPECT_FALSE(run_build_folder_prune(path("data"), std::nullopt, "@@build\nrel\n/c\n"));
}

}  // namespace
}  // namespace ondrel::testing

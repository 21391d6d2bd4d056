#include "base/login_env.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/process.hpp"
#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::EnvGuard;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A temporary HOME with bash start-up files, and a fresh probe cache.
struct FakeHome {
  ondrel::testing::Sandbox sandbox;
  const fs::path& dir = sandbox.root;
  FakeHome() {
    sandbox.set_env("HOME", dir.string());
    sandbox.set_env("SHELL", "/bin/bash");
    sandbox.set_env("ZDOTDIR", std::nullopt);
    reset_login_env_cache();
    set_login_probe_limits({.time_limit = 3000ms, .lifetime = 1800s});
  }
  ~FakeHome() {
    reset_login_env_cache();
    set_login_probe_limits({});
  }
  void rc(const std::string& file, const std::string& body) { sandbox.write(file, body); }
};

}  // namespace

TEST(LoginEnvParse, MarkerNamesAndValues) {
  std::string out = std::string("banner\n__CLOUD_LOGIN_ENV__") + "PATH=/a:/b" + '\0' + "\nMULTI=x\ny=z" + '\0' +
                    "PWD=/" + '\0' + "SHLVL=2" + '\0' + "BASH_FUNC_f%%=() { :; }" + '\0' + "a.b=1" + '\0' +
                    "_=/usr/bin/env" + '\0' + "9LIVES=yes" + '\0' + "noequals" + '\0' + "LAST=end";
  auto env = parse_login_env_output(out);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::map<std::string, std::string>{
                      {"PATH", "/a:/b"}, {"MULTI", "x\ny=z"}, {"9LIVES", "yes"}, {"LAST", "end"}}));
  EXPECT_FALSE(parse_login_env_output("PATH=/bin"));                                       // no marker
  EXPECT_FALSE(parse_login_env_output(std::string("__CLOUD_LOGIN_ENV__HOME=/h") + '\0'));  // no PATH
}

TEST(LoginPathParse, TheFirstMarkerLineDecides) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Welcome, no line end\n__CLOUD_PATH__/a:/b\n", "/a:/b"},
      {"\n__CLOUD_PATH__/a\r\n", "/a"},
      {"\n__CLOUD_PATH__/first\n__CLOUD_PATH__/second\n", "/first"},
      {"\n__CLOUD_PATH__/a b:/c\n", "/a b:/c"},
      {"\n__CLOUD_PATH__/bad\xff\n", "/bad\xef\xbf\xbd"},
      {"\n__CLOUD_PATH__\n__CLOUD_PATH__/later\n", std::nullopt},  // empty: nothing
      {"banner __CLOUD_PATH__/a\n", std::nullopt},                 // not at a line start
      {"PATH=/a\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_login_path_output(c.out), c.want) << c.out;
}

TEST(LoginEnv, TheLoginPathHasAProbeOfItsOwn) {
  FakeHome h;
  // The environment capture gets nothing from this shell; the PATH probe,
  // after a greeting without a line end, still finds the PATH.
  h.rc(".bash_profile",
       "case \"$BASH_EXECUTION_STRING\" in *LOGIN_ENV*) exit 0;; esac\nprintf 'Welcome'\nexport PATH=/own:$PATH\n");
  EXPECT_EQ(login_shell_env(), nullptr);
  auto path = login_path_of_run();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/own:")) << *path;
}

TEST(LoginEnv, ProbesTheLoginShellPastABanner) {
  FakeHome h;
  h.rc(".bash_profile", "echo 'Welcome to the box'\nexport PATH=/probe/bin:$PATH\nexport PROBED='two\nlines=x'\n");
  EXPECT_EQ(last_login_env(), nullptr);
  auto env = login_shell_env();
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->at("PATH").starts_with("/probe/bin:"));
  EXPECT_EQ(env->at("PROBED"), "two\nlines=x");
  EXPECT_FALSE(env->contains("PWD"));
  EXPECT_FALSE(env->contains("SHLVL"));
  EXPECT_EQ(last_login_env(), env);

  // Cached while the start-up files are unchanged.
  h.rc(".bash_profile", "export PATH=/changed:$PATH\n");
  fs::last_write_time(h.dir / ".bash_profile", fs::last_write_time(h.dir / ".bash_profile") + 1s);
  invalidate_login_env();
  EXPECT_EQ(last_login_env(), env);  // still the old one until the next probe
  auto again = login_shell_env();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->at("PATH").starts_with("/changed:"));
  EXPECT_EQ(login_shell_env(), again);  // a hit: the same shared map

  auto cmd = login_shell_command("printf %s \"$PATH\"");
  EXPECT_EQ(cmd.program, "/bin/sh");
  auto r = process::run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, again->at("PATH"));
}

TEST(LoginEnv, ThePathOfTheRunStaysWhenTheStartupFilesChange) {
  FakeHome h;
  h.rc(".bash_profile", "export PATH=/first:$PATH\n");
  auto first = login_path_of_run();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("/first:"));

  // The environment is probed again; the PATH programs are found on is not.
  h.rc(".bash_profile", "export PATH=/second:$PATH\n");
  fs::last_write_time(h.dir / ".bash_profile", fs::last_write_time(h.dir / ".bash_profile") + 1s);
  ASSERT_TRUE(login_shell_env());
  EXPECT_TRUE(login_shell_env()->at("PATH").starts_with("/second:"));
  EXPECT_EQ(login_path_of_run(), first);

  // Nor after the app changed the start-up files itself (an installation):
  // the environment is probed again, the PATH of the run stays.
  h.rc(".bash_profile", "export PATH=/third:$PATH\n");
  invalidate_login_env();
  ASSERT_TRUE(login_shell_env());
  EXPECT_TRUE(login_shell_env()->at("PATH").starts_with("/third:"));
  EXPECT_EQ(login_path_of_run(), first);

  // A first probe that gives nothing stays nothing for the run.
  reset_login_env_cache();
  set_login_probe_limits({.time_limit = 500ms, .lifetime = 1800s});
  h.rc(".bash_profile", "sleep 30\n");
  EXPECT_EQ(login_path_of_run(), std::nullopt);
  set_login_probe_limits({.time_limit = 30s, .lifetime = 1800s});
  h.rc(".bash_profile", "export PATH=/late:$PATH\n");
  fs::last_write_time(h.dir / ".bash_profile", fs::last_write_time(h.dir / ".bash_profile") + 2s);
  ASSERT_TRUE(login_shell_env());
  EXPECT_EQ(login_path_of_run(), std::nullopt);
}

TEST(LoginEnv, ASlowStartupFileIsKilledAndKnownValuesKept) {
  FakeHome h;
  // The good probe gets room for a loaded machine; only the slow one is cut short.
  set_login_probe_limits({.time_limit = 30s, .lifetime = 1800s});
  h.rc(".bash_profile", "export PATH=/good:$PATH\n");
  auto good = login_shell_env();
  ASSERT_TRUE(good);

  set_login_probe_limits({.time_limit = 500ms, .lifetime = 1800s});
  h.rc(".bash_profile", "sleep 30\n");
  fs::last_write_time(h.dir / ".bash_profile", fs::last_write_time(h.dir / ".bash_profile") + 2s);
  auto t = std::chrono::steady_clock::now();
  auto after = login_shell_env();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 15s);
  EXPECT_EQ(after, good);  // a failed probe keeps the good environment

  reset_login_env_cache();
  EXPECT_EQ(login_shell_env(), nullptr);  // nothing known: none
  auto fallback = login_shell_command("true");
  EXPECT_EQ(fallback.program, "/bin/bash");
  EXPECT_EQ(fallback.args, (std::vector<std::string>{"-l", "-i", "-c", "true"}));
}

TEST(LoginEnv, AReaderThatCannotStartKeepsTheKnownEnvironment) {
  FakeHome h;
  h.rc(".bash_profile", "export PATH=/good:$PATH\n");
  auto good = login_shell_env();
  ASSERT_TRUE(good);
  h.rc(".bash_profile", "export PATH=/changed:$PATH\n");
  fs::last_write_time(h.dir / ".bash_profile", fs::last_write_time(h.dir / ".bash_profile") + 2s);
  // New threads ask for a stack larger than the address space allowed: the
  // probe's reader cannot start, and the call still answers what was known.
  auto r = ondrel::testing::run_bounded([&] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{64} << 30);
    pthread_setattr_default_np(&attr);
    return login_shell_env() == good;
  });
  EXPECT_EQ(r, ondrel::testing::BoundedRun::answered_true) << ondrel::testing::bounded_run_name(r);
}

TEST(LoginEnv, NoPathMeansNoEnvironment) {
  FakeHome h;
  // The probe line runs without PATH in the output: env prints nothing usable.
  h.rc(".bash_profile",
       "exec env -i /bin/bash --norc --noprofile -c 'printf __CLOUD_LOGIN_ENV__; printf \"A=1\\0\"'\n");
  EXPECT_EQ(login_shell_env(), nullptr);
}

TEST(LoginEnv, UserShellAndZdotdirFingerprint) {
  {
    EnvGuard shell("SHELL", std::nullopt);
    EXPECT_EQ(user_shell(), "/bin/bash");
  }
  {
    EnvGuard shell("SHELL", "");
    EXPECT_EQ(user_shell(), "/bin/bash");
  }
  FakeHome h;
  auto zdot = h.dir / "zdot";
  fs::create_directories(zdot);
  EnvGuard z("ZDOTDIR", zdot.string());
  h.rc(".bash_profile", "export PATH=/one:$PATH\n");
  auto first = login_shell_env();
  ASSERT_TRUE(first);
  std::ofstream(zdot / ".zshrc") << "# new\n";  // a new start-up file under ZDOTDIR
  h.rc(".bash_profile", "export PATH=/two:$PATH\n");
  auto second = login_shell_env();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->at("PATH").starts_with("/two:"));
}

TEST(LoginEnv, AnAdoptedEnvironmentStandsForTheProbe) {
  FakeHome h;
  // A probe would take this start-up file's PATH; the adopted environment
  // is this process's own and no shell runs.
  h.rc(".bash_profile", "export PATH=/probe/bin:$PATH\n");
  h.sandbox.set_env("ADOPTED_MARK", "yes");
  ASSERT_TRUE(adopt_own_env_as_login_env());
  auto env = login_shell_env();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("ADOPTED_MARK"), "yes");
  EXPECT_FALSE(env->at("PATH").starts_with("/probe/bin:"));
  EXPECT_EQ(last_login_env(), env);
  EXPECT_EQ(login_path_of_run(), env->at("PATH"));

  // Without PATH nothing is adopted and nothing known is replaced.
  h.sandbox.set_env("PATH", std::nullopt);
  EXPECT_FALSE(adopt_own_env_as_login_env());
  EXPECT_EQ(last_login_env(), env);
}

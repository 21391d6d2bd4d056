// Programs and modules beside the application are used only when they are
// the application's own: the keeper program and the web process module,
// each against the same folders.
#include "base/own_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "features/terminals/keeper/keeper_client.hpp"
#include "features/terminals/keeper/keeper_program.hpp"
#include "shell/stream_module.hpp"
#include "support/foreign_files.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeeper = "ondrel-keeper";
const std::string kModule = std::string("web-extensions/") + shell::kStreamExtensionFile;
constexpr std::string_view kBytes = "#!/bin/sh\n# the application's own\n";

void put_own(const fs::path& dir, std::string_view rel) {
  testing::write_text(dir / rel, kBytes);
  ::chmod((dir / rel).c_str(), 0755);
}

TEST(OwnFiles, OnlyTheApplicationsOwnFilesBesideItAreRunOrLoaded) {
  testing::Sandbox box;
  struct Case {
    const char* what;
    std::function<std::optional<fs::path>()> make;  // the folder of the application, or none to skip
    bool used;
    bool module_used;
  };
  const testing::ForeignFolder shared(box);
  const testing::ForeignFolder shared_own(box, "shared-own");
  int n = 0;
  auto own_folder = [&] {
    fs::path dir = box.mkdir("own-" + std::to_string(++n));
    for (auto rel : {std::string(kKeeper), kModule}) put_own(dir, rel);
    return dir;
  };
  const Case cases[] = {
      {"another account's files in a folder anyone may write in",
       [&]() -> std::optional<fs::path> {
         for (auto rel : {std::string(kKeeper), kModule})
           if (!shared.put_as_other_account(rel, kBytes)) return std::nullopt;
         return shared.dir;
       },
       false, false},
      // A sticky folder keeps our own web-extensions folder ours: the module
      // in it is safe to load, the programs right in the shared folder not.
      {"own files in a folder anyone may write in",
       [&]() -> std::optional<fs::path> {
         for (auto rel : {std::string(kKeeper), kModule}) put_own(shared_own.dir, rel);
         return shared_own.dir;
       },
       false, true},
      {"another account's files in a folder of ours",
       [&]() -> std::optional<fs::path> {
         if (::geteuid() != 0) return std::nullopt;
         fs::path dir = own_folder();
         for (auto rel : {std::string(kKeeper), kModule})
           if (::chown((dir / rel).c_str(), 65534, 65534) != 0) return std::nullopt;
         return dir;
       },
       false, false},
      {"own files other accounts may change",
       [&]() -> std::optional<fs::path> {
         fs::path dir = own_folder();
         for (auto rel : {std::string(kKeeper), kModule}) ::chmod((dir / rel).c_str(), 0775);
         return dir;
       },
       false, false},
      {"a folder of ours other accounts may change",
       [&]() -> std::optional<fs::path> {
         fs::path dir = own_folder();
         ::chmod(dir.c_str(), 0777);
         ::chmod((dir / "web-extensions").c_str(), 0777);
         return dir;
       },
       false, false},
      {"links to own files",
       [&]() -> std::optional<fs::path> {
         fs::path real = own_folder();
         fs::path dir = box.mkdir("links");
         fs::create_directory(dir / "web-extensions");
         for (auto rel : {std::string(kKeeper), kModule}) fs::create_symlink(real / rel, dir / rel);
         return dir;
       },
       false, false},
      {"own files in a folder of ours", [&]() -> std::optional<fs::path> { return own_folder(); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = c.make();
    if (!made) {
      ASSERT_NE(::geteuid(), 0u) << "root can always make the case";
      continue;
    }
    const fs::path dir = *made, app = dir / "ondrel-workspace";
    const fs::path data = box.mkdir("data-" + std::to_string(++n));
    const fs::path kept = box.mkdir("kept-" + std::to_string(n));

    // The keeper program: its file, open, or the application's keeper mode;
    // a refused one is not replaced by the carried copy either.
    const std::string program = (dir / kKeeper).string();
    EXPECT_EQ(keeper::keeper_program_ready(program, std::nullopt).has_value(), c.used);
    EXPECT_EQ(keeper::keeper_program_command(app.string(), kept).argv !=
                  keeper::keeper_command(app.string(), kept).argv,
              c.used);
    if (!c.used) {
      EXPECT_FALSE(keeper::keeper_program_ready(program, "this build's keeper"));
      EXPECT_EQ(testing::read_text(program), kBytes);
    }

    // The web process module: loaded from a private copy, or none (the
    // page then gets terminal output as events).
    auto module = shell::stream_module_folder(app, data);
    ASSERT_EQ(module.has_value(), c.module_used) << (module ? "" : module.error().sentence);
    if (module) {
      EXPECT_EQ(*module, data / "web-extensions");
      EXPECT_EQ(testing::mode_of(*module), 0700u);
      EXPECT_EQ(testing::read_text(*module / shell::kStreamExtensionFile), kBytes);
    } else {
      EXPECT_NE(module.error().code, ErrorCode::not_installed) << "a refusal, with its reason";
    }
  }
}

// What runs is the file checked: a program put at its name after the check
// is never the one that runs.
TEST(OwnFiles, ASwapAfterTheCheckIsNotRun) {
  testing::Sandbox box;
  const fs::path program = box.mkdir("bin") / "tool";
  fs::copy_file("/bin/sh", program);
  ::chmod(program.c_str(), 0755);
  auto own = open_own_file(program);
  ASSERT_TRUE(own) << own.error().sentence;
  const fs::path marker = box.path("swapped-ran");
  box.write("bin/tool.new", "#!/bin/sh\ntouch " + marker.string() + "\n");
  ::chmod(box.path("bin/tool.new").c_str(), 0755);
  fs::rename(box.path("bin/tool.new"), program);

  UniqueFd err(::open(box.path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto pid = process::spawn_detached_file(process::Command::argv(program.string(), {"-c", "echo ran-$((6*7)) >&2"}),
                                          {.stderr_fd = err.get()}, own->fd.get());
  ASSERT_TRUE(pid) << pid.error().sentence;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(box.read("err.txt"), "ran-42\n");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace ondrel

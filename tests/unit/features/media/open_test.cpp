// Opening a session's files in the desktop's programs: what is started,
// and what is only shown in the file manager.
#include "features/media/open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "features/desktop/open_links.hpp"
#include "features/hostfs/service.hpp"
#include "features/media/cache.hpp"
#include "features/media/withhold.hpp"
#include "features/media_paths/media.hpp"
#include "support/sandbox.hpp"

namespace ondrel::media {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

// Records the desktop's programs instead of starting them.
struct Recorder {
  // Guards lines. The launcher callbacks write under it and next() reads under it, so a launch
  // noted from another thread is seen whole.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  Recorder() {
    // Joins the program and its arguments with single spaces, giving one line such as "xdg-open
    // /path/notes.md". It captures this, so the recorder has to stay in place while the launcher
    // is set; the destructor takes the launcher away again.
    auto note = [this](const process::Command& c) {
      std::string l = c.program;
      for (const auto& a : c.args) l += " " + a;
      std::lock_guard lk(mu);
      lines.push_back(l);
      cv.notify_all();
    };
    set_desktop_launcher({[note](const process::Command& c) -> Opened {
                            note(c);
                            return {};
                          },
                          [note](const process::Command& c) {
                            note(c);
                            return true;
                          }});
  }
  ~Recorder() { reset_desktop_launcher(); }
  // Takes the oldest line first. The wait ends after five seconds with an empty string, so a
  // launch that never happens fails the comparison in the test instead of hanging it.
  std::string next() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return !lines.empty(); });
    if (lines.empty()) return "";
    auto l = lines.front();
    lines.erase(lines.begin());
    return l;
  }
};

class MediaOpen : public ::testing::Test {
 protected:
  HostFileService host_files;
  // Answers "shown" for every file, so a refusal in these tests cannot come from the asker.
  const CtxReadAsker shown = [](const auto&, const auto&, const Json&, const std::string&) {
    return WithholdVerdict::shown;
  };
  void SetUp() override {
    forget_withhold_answers_for_tests();
    set_media_data_dir_for_tests(box.path("data"));
    folder = box.mkdir("proj").string();
  }
  void TearDown() override {
    set_media_data_dir_for_tests(std::nullopt);
    forget_withhold_answers_for_tests();
  }
  Sandbox box;
  std::string folder;
  // Declared last and therefore destroyed first: the launcher is reset before box goes.
  Recorder rec;
};

TEST_F(MediaOpen, FilesOpenOrShowAndScriptsAreOnlyShown) {
  auto notes = box.write("proj/notes.md", "# notes");
  // The name has no extension, so only the mode set below or the content can mark this file as a
  // program. The .sh and .desktop files get no chmod here and must be recognised without one.
  auto script = box.write("proj/run", "#!/bin/sh");
  ::chmod(script.c_str(), 0755);
  auto sh = box.write("proj/tool.sh", "echo");
  auto desktop = box.write("proj/app.desktop", "[Desktop Entry]");

  ASSERT_TRUE(open_media_file(host_files, folder, "", "notes.md", false, std::nullopt, shown));
  EXPECT_EQ(rec.next(), "xdg-open " + notes.string());
  ASSERT_TRUE(open_media_file(host_files, folder, "", "notes.md", true, std::nullopt, shown));
  EXPECT_TRUE(rec.next().starts_with("dbus-send --session")) << "reveal goes to the file manager";
  // Reveal is false for all three, yet each must end in a dbus-send line. The paths are absolute
  // here, while notes.md above was given relative to the folder.
  for (const auto& p : {script, sh, desktop}) {
    ASSERT_TRUE(open_media_file(host_files, folder, "", p.string(), false, std::nullopt, shown));
    auto line = rec.next();
    EXPECT_TRUE(line.starts_with("dbus-send")) << line;
    // The path travels percent-encoded in the message, so the plain path is encoded before it is
    // searched for.
    EXPECT_NE(line.find(percent_encode_path(p.string())), std::string::npos) << line;
  }
}

TEST_F(MediaOpen, RefusalsStartNothing) {
  box.write("proj/.env", "KEY=1");
  auto outside = box.write("else/x.png", "x");
  // The asker would say "shown", so the refusal rests on the name alone.
  EXPECT_EQ(open_media_file(host_files, folder, "", ".env", false, std::nullopt, shown).error().sentence,
            kSecretSentence);
  EXPECT_EQ(open_media_file(host_files, folder, "", "gone.png", false, std::nullopt, shown).error().sentence,
            "This file no longer exists.");
  // Reveal is true here: a file outside the folder may not even be shown in the file manager.
  EXPECT_EQ(open_media_file(host_files, folder, "s", outside.string(), true, std::nullopt, shown).error().sentence,
            "Only files in the session's folder, or ones its agent wrote, can be shown here.");
  // The target exists, so the refusal is about leaving the worktree and not about a missing file.
  EXPECT_EQ(open_changed_file_external(host_files, folder, "../else/x.png", std::nullopt).error().sentence,
            "not a path inside the worktree");
  box.mkdir("proj/sub");
  // Being inside the worktree is not enough: a folder gets the same refusal as a path outside it.
  EXPECT_EQ(open_changed_file_external(host_files, folder, folder + "/sub", std::nullopt).error().sentence,
            kNotInWorktree);
  // Reads lines directly, because next() would wait its full five seconds for a launch that must
  // not come.
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.lines.empty());
}

TEST_F(MediaOpen, ChangedFilesOpenByWorktreePath) {
  auto png = box.write("proj/img/out.png", "x");
  // The absolute path and the relative one below must lead to the same command.
  ASSERT_TRUE(open_changed_file_external(host_files, folder, folder + "/img/out.png", std::nullopt));
  EXPECT_EQ(rec.next(), "xdg-open " + png.string());
  ASSERT_TRUE(open_changed_file_external(host_files, folder, "img/out.png", std::nullopt));
  EXPECT_EQ(rec.next(), "xdg-open " + png.string());
}

}  // namespace
}  // namespace ondrel::media

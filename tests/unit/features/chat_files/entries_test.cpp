// Checking attached files, pasted data and the private attachments folder.
#include "features/chat_files/entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::Sandbox;

void sized(const fs::path& p, uint64_t n) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, n);
}

struct Box : Sandbox {
  Box() {
    set_env("HOME", mkdir("home").string());
    set_env("TMPDIR", mkdir("tmp").string());
    folder = *cloud_attachments_dir(root / "data" / "workspace.json");
  }
  AttachmentsFolder folder;
};

TEST(ChatFiles, NamesTypesAndText) {
  EXPECT_EQ(file_display_name("/home/a/Screen Shot.png"), "Screen Shot.png");
  EXPECT_EQ(file_display_name("/home/a/dir/"), "dir");
  EXPECT_EQ(file_display_name("/home/a/.."), "/home/a/..");
  EXPECT_EQ(file_display_name("/"), "/");
  EXPECT_EQ(lower_extension("Photo.HEIC"), "heic");
  EXPECT_EQ(lower_extension(".bashrc"), "");
  EXPECT_EQ(lower_extension("notes"), "");
  EXPECT_EQ(mime_for_name("a.JPEG"), "image/jpeg");
  EXPECT_EQ(mime_for_name("logo.svg"), std::nullopt);
  EXPECT_EQ(data_url("image/png", "ab"), "data:image/png;base64,YWI=");
  EXPECT_TRUE(has_space_or_quote("a\u3000b"));
  EXPECT_TRUE(has_space_or_quote("it's"));
  EXPECT_FALSE(has_space_or_quote("/plain/path-1.png"));
  EXPECT_EQ(safe_file_name("..."), "file");
  EXPECT_EQ(safe_file_name("\u00e9t\u00e9.png"), "-t-.png");
  EXPECT_EQ(safe_file_name("..my report (final).pdf"), "my-report--final-.pdf");
  EXPECT_EQ(safe_file_name(std::string(100, 'a')).size(), 80u);
  EXPECT_EQ(size_mb(kAttachmentMax), "20.0 MB");
  // The toolkit sets the locale from the environment; a comma there must not
  // reach the sizes (checked where such a locale is installed).
  const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* comma : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_NUMERIC, comma)) {
      EXPECT_EQ(size_mb(22020096), "21.0 MB") << comma;
      break;
    }
  std::setlocale(LC_NUMERIC, numeric.c_str());
}

TEST(ChatFiles, CheckOneFile) {
  Box b;
  const auto exact = b.root / "exact.bin", over = b.root / "over.bin";
  sized(exact, kAttachmentMax);
  sized(over, kAttachmentMax + 1);
  EXPECT_TRUE(check_attachment(exact.string(), false, b.folder));
  EXPECT_EQ(check_attachment(over.string(), false, b.folder).error().sentence,
            "over.bin is 20.0 MB: files up to 20.0 MB can be attached.");

  const auto big_png = b.root / "big.png", small_png = b.root / "small.png";
  sized(small_png, kPreviewMax);
  sized(big_png, kPreviewMax + 1);
  auto small = check_attachment(small_png.string(), true, b.folder);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->image);
  EXPECT_TRUE(small->preview && small->preview->starts_with("data:image/png;base64,"));
  auto big = check_attachment(big_png.string(), true, b.folder);
  EXPECT_TRUE(big->image);
  EXPECT_FALSE(big->preview);

  b.write("Photo.HEIC", "x");
  b.write("scan.TIF", "x");
  EXPECT_EQ(check_attachment((b.root / "Photo.HEIC").string(), false, b.folder).error().sentence,
            "Photo.HEIC: the agent cannot read .heic images. Export it as PNG or JPEG and attach that.");
  EXPECT_NE(check_attachment((b.root / "scan.TIF").string(), true, b.folder).error().sentence.find(".tif images"),
            std::string::npos);
  EXPECT_EQ(check_attachment((b.root / "gone.txt").string(), false, b.folder).error().sentence,
            "gone.txt: the file is not there (moved or deleted?).");
  // A NUL ends the path for the system, which would check notes.txt.
  b.write("notes.txt", "x");
  for (bool remote : {false, true})
    EXPECT_EQ(
        check_attachment((b.root / "notes.txt").string() + std::string("\0.png", 5), remote, b.folder).error().sentence,
        std::string("notes.txt\0.png", 14) + ": the file is not there (moved or deleted?).");

  // A folder: locally as it is, refused for a host.
  b.mkdir("Some Dir");
  auto dir = check_attachment((b.root / "Some Dir").string(), false, b.folder);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->dir);
  EXPECT_EQ(dir->size, 0u);
  EXPECT_EQ(check_attachment((b.root / "Some Dir").string(), true, b.folder).error().sentence,
            "Some Dir is a folder: a session on a host gets files only. Attach the files in it, or zip it.");
  ::mkfifo((b.root / "pipe").c_str(), 0600);
  EXPECT_EQ(check_attachment((b.root / "pipe").string(), false, b.folder).error().sentence,
            "pipe is not a regular file.");

  // A link is checked as its file and keeps its own path.
  fs::create_symlink(small_png, b.root / "link.png");
  EXPECT_EQ(check_attachment((b.root / "link.png").string(), false, b.folder)->path, (b.root / "link.png").string());
}

TEST(ChatFiles, PathsTheTerminalCannotTakeAreCopied) {
  Box b;
  const std::string spaced = b.write("a b/Screen Shot.png", "PNGDATA").string();
  auto local = check_attachment(spaced, false, b.folder);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->source, spaced);
  EXPECT_TRUE(local->path.ends_with("-Screen-Shot.png")) << local->path;
  EXPECT_EQ(fs::path(local->path).parent_path(), b.root / "data" / "attachments");
  EXPECT_EQ(mode_of(local->path), 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(b.root / "data" / "attachments"), 0777u & ~mask);
  EXPECT_EQ(check_attachment(spaced, true, b.folder)->path, spaced);
  const std::string text = b.write("a b/notes.txt", "x").string();
  EXPECT_EQ(check_attachment(text, false, b.folder)->path, text);

  // Control characters alone copy nothing: a file that is no image and a
  // folder keep their own paths; an image whose path holds a tab is copied
  // as one with white space.
  const std::string ctl = b.write("evil\x1b[2Jname.txt", "x").string();
  auto kept = check_attachment(ctl, false, b.folder);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->path, ctl);
  b.mkdir("dir\nname");
  auto dir = check_attachment((b.root / "dir\nname").string(), false, b.folder);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->dir);
  EXPECT_EQ(dir->path, (b.root / "dir\nname").string());
  auto tabbed = check_attachment(b.write("a\tb.png", "PNGDATA").string(), false, b.folder);
  ASSERT_TRUE(tabbed) << tabbed.error();
  EXPECT_TRUE(tabbed->path.ends_with("-a-b.png")) << tabbed->path;
}

// The first folder whose path fits is the one: no other is tried when it
// cannot be made.
TEST(ChatFiles, AttachmentsFolderChoice) {
  Box b;
  const std::string temp = (b.root / "tmp/ondrel-cloud-attachments").string();
  const std::string cache = (b.root / "home/.cache/ondrel-cloud/attachments").string();
  EXPECT_EQ(b.folder.path, (b.root / "data/attachments").string());
  EXPECT_EQ(cloud_attachments_dir("workspace.json").error(), "no app data dir");
  EXPECT_EQ(cloud_attachments_dir(b.root / "my data" / "workspace.json")->path, cache);
  b.set_env("HOME", std::nullopt);
  EXPECT_EQ(cloud_attachments_dir(b.root / "my data" / "workspace.json")->path, temp);
  b.set_env("HOME", (b.root / "my home").string());
  EXPECT_EQ(cloud_attachments_dir(b.root / "my data" / "workspace.json")->path, temp);

  b.write("data", "in the way");
  EXPECT_EQ(save_pasted_attachment(b.folder, "shot.png", "YQ==").error().sentence, "Not a directory");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(cache));
}

TEST(ChatFiles, PastedFiles) {
  Box b;
  auto saved = save_pasted_attachment(b.folder, "pasted-101530.png", "iVBORw0KGgo=");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->source, saved->path);
  EXPECT_TRUE(saved->image);
  EXPECT_TRUE(saved->preview);
  EXPECT_TRUE(saved->name.ends_with("-pasted-101530.png"));
  EXPECT_EQ(saved->name, fs::path(saved->path).filename().string());
  EXPECT_EQ(mode_of(saved->path), 0600u);

  EXPECT_EQ(save_pasted_attachment(b.folder, "x.txt", "not base64!").error().sentence,
            "x.txt: the pasted data could not be read.");
  EXPECT_FALSE(save_pasted_attachment(b.folder, "x.txt", "YQ"));  // padding missing
  EXPECT_EQ(
      save_pasted_attachment(b.folder, "huge.bin", std::string((kAttachmentMax + 3) / 3 * 4, 'A')).error().sentence,
      "huge.bin is 20.0 MB: files up to 20.0 MB can be attached.");

  // Two pastes of one name in one millisecond both stay.
  std::set<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.insert(save_pasted_attachment(b.folder, "image.png", "YQ==")->path);
  EXPECT_EQ(paths.size(), 5u);
}

// A link at the person's own attachments folder is followed; one at the
// temporary folder's name, which any account could have made, never is.
TEST(ChatFiles, LinkedAttachmentsFolders) {
  Box b;
  auto elsewhere = b.mkdir("elsewhere");
  b.mkdir("data");
  fs::create_directory_symlink(elsewhere, b.root / "data" / "attachments");
  auto saved = save_pasted_attachment(b.folder, "a.txt", "YQ==");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::exists(elsewhere / fs::path(saved->path).filename()));
  const std::string pic = b.write("a b/Screen Shot.png", "PNG").string();
  auto copied = check_attachment(pic, false, b.folder);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(fs::exists(elsewhere / fs::path(copied->path).filename()));

  b.set_env("HOME", (b.root / "my home").string());
  auto spaced = *cloud_attachments_dir(b.root / "my home" / "data" / "workspace.json");
  auto planted = b.mkdir("planted");
  fs::create_directory_symlink(planted, b.root / "tmp" / "ondrel-cloud-attachments");
  EXPECT_EQ(save_pasted_attachment(spaced, "b.txt", "Yg==").error().sentence, "Too many levels of symbolic links");
  EXPECT_FALSE(check_attachment(pic, false, spaced));
  EXPECT_TRUE(fs::is_empty(planted));
}

// With spaces in the data folder's and the home's paths, pastes go to the
// temporary folder's "ondrel-cloud-attachments", made private when it is
// this account's.
TEST(ChatFiles, SpacedFoldersFallBackToTheTemporaryFolder) {
  Box b;
  b.set_env("HOME", (b.root / "my home").string());
  auto shared = b.mkdir("tmp/ondrel-cloud-attachments");
  fs::permissions(shared, fs::perms(0777), fs::perm_options::replace);
  auto folder = *cloud_attachments_dir(b.root / "my home" / "data" / "workspace.json");
  auto saved = save_pasted_attachment(folder, "b.txt", "Yg==");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path(saved->path).parent_path(), shared);
  EXPECT_EQ(mode_of(shared), 0700u);
}

// A file that cannot be read or stored keeps the system's code beside the
// sentence that quotes its words.
TEST(ChatFiles, SystemFailuresCarryTheirCode) {
  Box b;
  const std::string gone = (b.root / "gone.png").string();
  EXPECT_EQ(copy_for_session(gone, "gone.png", b.folder).error(),
            Failure(ErrorCode::missing, "gone.png: could not copy it for the session (No such file or directory)."));
  if (::geteuid() == 0) return;  // root reads any file
  const auto shut = b.write("shut.png", "PNG");
  fs::permissions(shut, fs::perms::none);
  EXPECT_EQ(copy_for_session(shut.string(), "shut.png", b.folder).error(),
            Failure(ErrorCode::permission_denied, "shut.png: could not copy it for the session (Permission denied)."));
}

// No folder can be made for the copy: a copy names the file and the system's
// text; a paste gives that text alone.
TEST(ChatFiles, NoAttachmentsFolderGivesTheSystemsText) {
  Box b;
  AttachmentsFolder blocked{b.write("in-the-way", "x").string() + "/attachments"};
  const auto pic = b.write("pic.png", "PNG");
  EXPECT_EQ(copy_for_session(pic.string(), "pic.png", blocked).error().sentence,
            "pic.png: could not copy it for the session (Not a directory).");
  // The folder comes first: its failure is the one told.
  EXPECT_EQ(copy_for_session((b.root / "gone.png").string(), "gone.png", blocked).error().sentence,
            "gone.png: could not copy it for the session (Not a directory).");
  EXPECT_EQ(save_pasted_attachment(blocked, "shot.png", "YQ==").error().sentence, "Not a directory");
}

}  // namespace
}  // namespace ondrel

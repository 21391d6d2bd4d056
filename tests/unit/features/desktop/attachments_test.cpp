/*
 * Checks that pasted data, sent as base64, ends up as a file in the attachments folder under the
 * state's root, or is refused with a message. One test covers decoding, the size limit and the
 * cleaning of names; the other covers file modes, a linked folder and the fallback under TMPDIR.
 * Both work on real files in a sandbox, so a refusal can also be seen by what is not on disk.
 */
#include "features/desktop/attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::Sandbox;
namespace fs = std::filesystem;

TEST(Attachments, StoresDecodedFilesUpToTheLimit) {
  Sandbox s;
  auto state = AppState::create(s.root, "h", "a", 1);
  auto saved = save_attachment_body(state, "shot.png", "iVBORw0KGgo=");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size, 8u);
  EXPECT_TRUE(saved->image);
  EXPECT_EQ(fs::file_size(saved->path), 8u);
  EXPECT_EQ(fs::path(saved->path).parent_path(), s.root / "attachments");
  EXPECT_TRUE(saved->name.ends_with("-shot.png"));
  auto j = saved->to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "source", "name", "size", "image", "dir", "preview"}));

  EXPECT_EQ(save_attachment_body(state, "x.txt", "not base64!"),
            std::unexpected(std::string("x.txt: the pasted data could not be read.")));

  auto b64 = [](size_t n) {
    // Four characters carry three bytes, so n is rounded down to a multiple of three: 10 gives 12
    // characters and 9 bytes, 13 gives 16 and 12. The first call therefore stays at or just under
    // the limit, and the one with three more lands just over it.
    std::string out(n / 3 * 4, 'A');
    return out;
  };
  ASSERT_TRUE(save_attachment_body(state, "big.bin", b64(kAttachmentMax)));
  EXPECT_EQ(save_attachment_body(state, "huge.bin", b64(kAttachmentMax + 3)),
            std::unexpected(std::string("huge.bin is 20.0 MB: files up to 20.0 MB can be attached.")));
  size_t stored = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(s.root / "attachments")) ++stored;
  // shot.png and big.bin; the refused ones left nothing behind.
  EXPECT_EQ(stored, 2u);

  auto no_dir = AppState::create("", "h", "a", 1);
  EXPECT_EQ(save_attachment_body(no_dir, "a", "YQ=="), std::unexpected(std::string("no app data dir")));

  // Leading dots go and each character outside the kept set becomes one dash, so é, two bytes
  // long, still gives a single one.
  EXPECT_EQ(attachment_file_name("..my report (final).pdf"), "my-report--final-.pdf");
  EXPECT_EQ(attachment_file_name("..."), "file");
  EXPECT_EQ(attachment_file_name("\u00e9t\u00e9.txt"), "-t-.txt");
  EXPECT_EQ(attachment_file_name(std::string(100, 'a')).size(), 80u);
}

// Pasted files are this account's alone, in a folder only it can enter; a
// link in place of that folder is not written through, and a home with a
// space never sends them to a folder others share.
TEST(Attachments, PrivateFilesInAFolderOfTheirOwn) {
  using ondrel::testing::mode_of;
  Sandbox s;
  // Under this mask a plainly created file would be 0644 and a folder 0755, so the modes below
  // must be set on purpose.
  const mode_t old_mask = ::umask(022);
  auto state = AppState::create(s.root / "data", "h", "a", 1);
  auto saved = save_attachment_body(state, "shot.png", "iVBORw0KGgo=");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(saved->path), 0600u);
  EXPECT_EQ(mode_of(s.root / "data" / "attachments"), 0700u);

  auto elsewhere = s.mkdir("elsewhere");
  s.mkdir("linked");
  fs::create_directory_symlink(elsewhere, s.root / "linked" / "attachments");
  auto linked = AppState::create(s.root / "linked", "h", "a", 1);
  auto refused = save_attachment_body(linked, "a.txt", "YQ==");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a.txt: could not save it (" + (s.root / "linked" / "attachments").string() +
                                 " is a link or not a folder).");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A folder of the shared name is already there, open to everyone.
  s.set_env("HOME", (s.root / "my home").string());
  s.set_env("TMPDIR", s.mkdir("tmp").string());
  auto shared = s.mkdir("tmp/ondrel-cloud-attachments");
  fs::permissions(shared, fs::perms(0777), fs::perm_options::replace);
  auto spaced = AppState::create(s.root / "my home" / "data", "h", "a", 1);
  auto fallback = save_attachment_body(spaced, "b.txt", "Yg==");
  ASSERT_TRUE(fallback) << fallback.error();
  // The user id in the name keeps accounts apart in a shared temporary folder.
  const fs::path own = s.root / "tmp" / ("ondrel-cloud-attachments-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::path(fallback->path).parent_path(), own);
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(mode_of(fallback->path), 0600u);
  EXPECT_TRUE(fs::is_empty(shared));
  ::umask(old_mask);
}

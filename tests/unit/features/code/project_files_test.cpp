// Project folders, project-relative paths, resolved files and the file hash.
#include "features/code/project_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "features/hostfs/service.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::code {
namespace {

using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(ProjectPaths, RelativePathsAreCanonicalOrRefused) {
  const std::pair<std::string, std::string> ok[] = {
      {"./src//main.rs/", "src/main.rs"},
      {"src/main.rs", "src/main.rs"},
      {" /p/r/a/b ", "a/b"},
      {"./.", "No file."},
      {"", "No file."},
      {"/p/r", "No file."},
      {"src/../x", "This file is outside the project."},
      {"../x", "This file is outside the project."},
      {"/p/rx/a", "This file is outside the project."},
  };
  for (const auto& [in, want] : ok) {
    auto r = relative_project_path("/p/r", in);
    EXPECT_EQ(r ? *r : r.error(), want) << in;
  }
  EXPECT_TRUE(lies_below("/a/b", "/a/b/c"));
  EXPECT_FALSE(lies_below("/a/b", "/a/bc"));
}

TEST(ProjectPaths, ProjectFolderAndFilesResolveThroughLinks) {
  HostFileService host_files;
  Sandbox sb;
  auto real = sb.mkdir("real");
  sb.write("real/src/a.ts", "x");
  sb.write("outside.txt", "secret");
  fs::create_directory_symlink(real, sb.path("link"));
  fs::create_symlink(sb.path("outside.txt"), real / "escape.txt");
  fs::create_directory(real / "dir");

  EXPECT_EQ(check_project_dir(host_files, std::nullopt, "   ").error().sentence, "No project folder.");
  EXPECT_EQ(check_project_dir(host_files, std::nullopt, (real / "src/a.ts").string()).error().sentence,
            "The project folder is missing.");
  EXPECT_EQ(*check_project_dir(host_files, std::nullopt, sb.path("link").string()), fs::canonical(real).string());

  const std::string cwd = sb.path("link").string();
  auto f = resolve_project_file(host_files, std::nullopt, cwd, "src/a.ts");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->rel, "src/a.ts");
  EXPECT_EQ(f->real, fs::canonical(real / "src/a.ts").string());
  // The root is the link's target, so a path spelled through the link lies outside it.
  const std::string root = *check_project_dir(host_files, std::nullopt, cwd);
  EXPECT_EQ(relative_project_path(root, cwd + "/src/a.ts").error(), "This file is outside the project.");
  EXPECT_EQ(resolve_project_file(host_files, std::nullopt, cwd, cwd + "/src/a.ts")->rel, "src/a.ts");
  EXPECT_EQ(resolve_project_file(host_files, std::nullopt, cwd, "escape.txt").error().sentence,
            "This file is outside the project.");
  EXPECT_EQ(resolve_project_file(host_files, std::nullopt, cwd, "gone.txt").error().sentence, "The file is gone.");
  EXPECT_EQ(resolve_project_file(host_files, std::nullopt, cwd, "dir").error().sentence, "This is not a file.");
}

TEST(ProjectPaths, HashIsFnv1aOverTheStreamedBytes) {
  HostFileService host_files;
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  Sandbox sb;
  std::string big(200000, 'q');
  big[123456] = '\n';
  auto p = sb.write("big", big);
  EXPECT_EQ(file_hash_or_absent(host_files, std::nullopt, p.string()), fnv1a_hex(big));
  EXPECT_EQ(file_hash_or_absent(host_files, std::nullopt, sb.path("none").string()), "absent");
  // A read the system refused carries the system error's code.
  auto gone = hash_file(host_files, std::nullopt, sb.path("none").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Failure(ErrorCode::missing, std::strerror(ENOENT)));
}

// On a host a file past the one-answer size is hashed piece by piece: the
// same hash as the whole bytes, whether the last piece is short, full or the
// file is exactly one answer long.
TEST(ProjectPaths, HostFilesOfAnySizeAreHashed) {
  TempHome h;
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwx";  // 34 bytes
  h.write("src/f", bytes);
  LocalTransport t(h.home());
  const std::pair<uint64_t, uint64_t> sizes[] = {{100, 4}, {10, 4}, {10, 17}, {10, 34}, {10, 1}, {34, 5}};
  for (auto [whole, piece] : sizes) {
    auto got = hash_host_file(t.files(), kHost, h.path("src/f"), whole, piece);
    ASSERT_TRUE(got) << got.error() << " " << whole << "/" << piece;
    EXPECT_EQ(*got, fnv1a_hex(bytes)) << whole << "/" << piece;
  }
  EXPECT_EQ(hash_host_file(t.files(), kHost, h.path("src/none"), 10, 4).error().code, ErrorCode::missing);
  EXPECT_EQ(hash_file(t.files(), kHost, h.path("src/f")), fnv1a_hex(bytes));
}

// A host file that grows all the time the hash runs (here sparsely, far
// faster than pieces are read) is hashed up to the size its first piece
// reported, so the hash ends.
TEST(ProjectPaths, AGrowingHostFileIsHashedUpToItsFirstSize) {
  TempHome h;
  const std::string head(100, 'a');
  const std::string path = h.path("src/grows");
  h.write("src/grows", head);
  LocalTransport t(h.home());
  ASSERT_TRUE(hash_host_file(t.files(), kHost, path, 10, 4096));  // the session is up
  constexpr off_t kStep = 64 << 10;
  std::atomic<bool> stop{false};
  std::thread grow([&] {
    for (off_t size = static_cast<off_t>(head.size()); !stop && size < (off_t{64} << 30);) {
      size += kStep;
      ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto hashing = std::async(std::launch::async, [&] { return hash_host_file(t.files(), kHost, path, 10, 4096); });
  bool ended = hashing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  grow.join();
  // A hash still running ends at the file's end.
  if (!ended) {
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  }
  auto got = hashing.get();
  ASSERT_TRUE(ended) << "the hash kept reading a growing file";
  ASSERT_TRUE(got) << got.error();
  // The file grew a step at a time, so the bytes hashed are the head and
  // some whole steps of zeros.
  const auto grown = static_cast<off_t>(fs::file_size(path));
  Fnv1a prefix;
  prefix.add(head);
  const std::string step(kStep, '\0');
  bool matched = false;
  for (off_t size = static_cast<off_t>(head.size()); size <= grown && !matched; size += kStep) {
    matched = prefix.hex() == *got;
    prefix.add(step);
  }
  EXPECT_TRUE(matched) << "the hash is of no size the file had";
}

}  // namespace
}  // namespace ondrel::code

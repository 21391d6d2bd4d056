#include "base/idle_pages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ondrel {
namespace {

// Resident KiB of the mappings that are not writable, of the files whose
// path `ours` picks.
template <class Pick>
long read_only_rss_kib(Pick ours_file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first, perms;
    in >> first;
    if (!first.empty() && first.back() == ':') {
      long kib = 0;
      if (ours && first == "Rss:" && (in >> kib)) total += kib;
      continue;
    }
    std::string offset, dev, inode, path;
    in >> perms >> offset >> dev >> inode >> path;
    ours = ours_file(path) && perms.find('w') == std::string::npos;
  }
  return total;
}

// Resident KiB of this program file's mappings that are not writable.
long program_read_only_rss_kib() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  const std::string self(exe, static_cast<size_t>(n));
  return read_only_rss_kib([&](const std::string& path) { return path == self; });
}

// Constants in the read-only data, a table of pointers the loader relocated
// (made read-only after loading) and a virtual call through a relocated
// table: all must read the same after the pages are let go.
constexpr std::array<uint32_t, 16384> kPattern = [] {
  std::array<uint32_t, 16384> a{};
  for (uint32_t i = 0; i < a.size(); ++i) a[i] = i * 2654435761u;
  return a;
}();
const char* const kNames[] = {"first", "second", "third"};

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};

uint64_t pattern_sum() {
  uint64_t s = 0;
  for (uint32_t v : kPattern) s += v;
  return s;
}

TEST(IdlePages, TheProgramsPagesGoAndItsCodeAndDataStayTheSame) {
  const uint64_t sum = pattern_sum();
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  const long before = program_read_only_rss_kib();

  IdlePagesReleased r = release_start_pages();
  if (r.program_bytes == 0) GTEST_SKIP() << "a debugger is attached: nothing is let go";

  const long after = program_read_only_rss_kib();
  EXPECT_LT(after, before / 2) << "before " << before << " KiB, after " << after << " KiB";
  EXPECT_EQ(pattern_sum(), sum);
  EXPECT_STREQ(kNames[1], "second");
  EXPECT_EQ(shape->sides(), 4);
  // The pages come back as they are used, and can be let go again.
  EXPECT_GT(release_start_pages().program_bytes, 0u);
  EXPECT_EQ(pattern_sum(), sum);
}

TEST(IdlePages, OnlyTheProgramsReadOnlyBytesAreLetGo) {
  const uint64_t sum = pattern_sum();
  // Whole pages of a constant table inside the program: let go, read the same.
  if (release_program_bytes(kPattern.data(), sizeof kPattern) == 0) GTEST_SKIP() << "a debugger is attached";
  EXPECT_EQ(pattern_sum(), sum);
  // Written memory (the heap, the stack) would lose its contents: left alone.
  std::vector<uint32_t> heap(kPattern.begin(), kPattern.end());
  EXPECT_EQ(release_program_bytes(heap.data(), heap.size() * sizeof heap[0]), 0u);
  EXPECT_TRUE(std::equal(heap.begin(), heap.end(), kPattern.begin()));
  std::array<uint32_t, 4096> stack{};
  stack.fill(7);
  EXPECT_EQ(release_program_bytes(stack.data(), sizeof stack), 0u);
  EXPECT_EQ(stack[2048], 7u);
  // Less than a whole page: nothing.
  EXPECT_EQ(release_program_bytes(kPattern.data() + 1, 100), 0u);
}

TEST(IdlePages, EveryLibrarysCodePagesGoAndTheLibrariesWorkTheSame) {
  auto libraries = [](const std::string& path) {
    return path.find("/libstdc++.so") != std::string::npos || path.find("/libc.so") != std::string::npos;
  };
  auto work = [] {
    std::ostringstream out;
    out << std::hex << 48879 << ' ' << std::to_string(3.5) << ' ' << std::string("idle").append(3, '!');
    std::vector<std::string> words{"pear", "apple", "fig"};
    std::sort(words.begin(), words.end());
    for (const auto& w : words) out << ' ' << w;
    return out.str();
  };
  const std::string expected = work();
  const uint64_t sum = pattern_sum();
  const long before = read_only_rss_kib(libraries);

  if (release_loaded_code_pages() == 0) GTEST_SKIP() << "a debugger is attached: nothing is let go";

  const long after = read_only_rss_kib(libraries);
  EXPECT_LT(after, before) << "before " << before << " KiB, after " << after << " KiB";
  EXPECT_EQ(work(), "beef 3.500000 idle!!! apple fig pear");
  EXPECT_EQ(work(), expected);
  EXPECT_EQ(pattern_sum(), sum);
  EXPECT_STREQ(kNames[2], "third");
}

}  // namespace
}  // namespace ondrel

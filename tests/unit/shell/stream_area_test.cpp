#include "shell/stream_area.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "shell/stream_area_layout.hpp"

using namespace ondrel::shell;

namespace {

// The web process's side: its own mapping of the area's descriptor, copying
// answers out and saying how far it took.
struct Reader {
  void* base = MAP_FAILED;
  size_t size = 0;
  explicit Reader(const StreamArea& a) : size(area::kRingAt + a.capacity()) {
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, a.fd(), 0);
  }
  ~Reader() {
    if (base != MAP_FAILED) ::munmap(base, size);
  }
  std::string take(uint64_t at, size_t len) {
    std::string out(len, '\0');
    area::copy_out(base, area::header(base)->capacity, at, len, out.data());
    area::header(base)->taken.store(at + len);
    return out;
  }
};

std::string bytes(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 50);
  return s;
}

TEST(StreamArea, AnswersComeOutWholeAcrossTheRingsEnd) {
  auto a = StreamArea::create(100);
  ASSERT_TRUE(a);
  Reader r(*a);
  ASSERT_NE(r.base, MAP_FAILED);
  EXPECT_EQ(area::header(r.base)->id, a->id());
  // 60 + 60 wraps the second answer over the end of 100 bytes; 100 fills it.
  for (const auto& [n, first] : {std::pair{60, 'a'}, {60, 'b'}, {100, 'c'}, {1, 'd'}, {99, 'e'}}) {
    const std::string in = bytes(static_cast<size_t>(n), first);
    auto at = a->put(in);
    ASSERT_TRUE(at) << n;
    EXPECT_EQ(r.take(*at, in.size()), in) << n;
  }
}

TEST(StreamArea, WaitsForTheReaderAndDistrustsImpossibleFigures) {
  auto a = StreamArea::create(100);
  ASSERT_TRUE(a);
  Reader r(*a);
  auto first = a->put(bytes(70, 'a'));
  ASSERT_TRUE(first);
  // Not taken yet: 31 more bytes would overwrite it.
  EXPECT_FALSE(a->put(bytes(31, 'b')));
  auto second = a->put(bytes(30, 'b'));
  ASSERT_TRUE(second);
  EXPECT_FALSE(a->put(bytes(1, 'c')));
  EXPECT_EQ(r.take(*first, 70), bytes(70, 'a'));
  auto third = a->put(bytes(70, 'c'));
  ASSERT_TRUE(third);
  EXPECT_EQ(r.take(*second, 30), bytes(30, 'b'));
  EXPECT_EQ(r.take(*third, 70), bytes(70, 'c'));
  // A figure ahead of what was put, or further back than the ring, leaves
  // the area unused rather than overwriting what the page has not taken.
  for (uint64_t taken : {uint64_t{171}, uint64_t{1000}, uint64_t{69}}) {
    area::header(r.base)->taken.store(taken);
    EXPECT_FALSE(a->put("x")) << taken;
  }
  area::header(r.base)->taken.store(170);
  EXPECT_TRUE(a->put("x"));
}

// The web process holds the descriptor read-write: it cannot change the
// memory's size, so the application's next answer cannot fault (SIGBUS)
// however that process misbehaves.
TEST(StreamArea, ItsOtherHolderCannotShrinkOrGrowIt) {
  constexpr uint64_t capacity = 1 << 20;
  auto a = StreamArea::create(capacity);
  ASSERT_TRUE(a);
  const int seals = ::fcntl(a->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The misbehaving holder, then the application's answers.
    const bool shrunk = ::ftruncate(a->fd(), 4096) == 0;
    const bool grown = ::ftruncate(a->fd(), static_cast<off_t>(area::kRingAt + capacity) * 2) == 0;
    const bool put = a->put(bytes(700'000, 'a')).has_value();
    ::_exit(shrunk || grown ? 2 : put ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// The memory the area's descriptor holds, in bytes.
int64_t held(const StreamArea& a) {
  struct stat st{};
  return ::fstat(a.fd(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

TEST(StreamArea, GivesBackItsPagesOnlyOnceThePageTookEverything) {
  constexpr uint64_t capacity = 1 << 20;
  auto a = StreamArea::create(capacity);
  ASSERT_TRUE(a);
  Reader r(*a);
  // Put and taken across the ring's end: every page faulted in.
  const std::string big = bytes(700'000, 'a');
  for (int i = 0; i < 2; ++i) {
    auto at = a->put(big);
    ASSERT_TRUE(at);
    ASSERT_EQ(r.take(*at, big.size()), big);
  }
  EXPECT_GT(held(*a), static_cast<int64_t>(capacity) * 9 / 10);
  auto waiting = a->put(bytes(5000, 'b'));
  ASSERT_TRUE(waiting);
  // An answer not taken yet keeps them.
  EXPECT_FALSE(a->release_taken());
  EXPECT_EQ(r.take(*waiting, 5000), bytes(5000, 'b'));
  EXPECT_TRUE(a->release_taken());
  EXPECT_LT(held(*a), 64 << 10);
  EXPECT_FALSE(a->release_taken()) << "nothing was put since";
  // Answers go on through the emptied ring, across its end again.
  for (const auto& [n, first] : {std::pair{900'000, 'c'}, {300'000, 'd'}}) {
    const std::string in = bytes(static_cast<size_t>(n), first);
    auto at = a->put(in);
    ASSERT_TRUE(at) << n;
    EXPECT_EQ(r.take(*at, in.size()), in) << n;
  }
}

}  // namespace

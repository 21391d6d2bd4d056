#include "features/attach/hook_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(HookFiles, OldMalformedAndLeftOverFilesGo) {
  Sandbox sb;
  const auto& dir = sb.root;
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 20);
  struct Case {
    const char* name;
    bool is_old;
    bool stays;
  } cases[] = {
      {"claude-hooks-qv-replace-0123456789abcdef.json", true, false},
      {"claude-hooks-qv-replace-0123456789ABCDEF.json", false, true},
      {"queen-hooks-qv-hybrid-0123456789abcdef.json", false, true},
      {"claude-hooks-qv-other-0123456789abcdef.json", false, false},
      {"claude-hooks-qv-replace-0123456789abcde.json", false, false},
      {"claude-hooks-qv-replace-0123456789abcdef0.json", false, false},
      {"claude-hooks-qv-replace-0123456789abcdef.txt", true, true},
      {".claude-hooks-qv-x.tmp", true, false},
      {".claude-hooks-qv-x.tmp2", true, true},
      {".claude-hooks-qv-y.tmp", false, true},
      {"claude-hooks.json", true, true},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, "{}");
    if (c.is_old) fs::last_write_time(dir / c.name, old);
  }
  remove_old_hook_files(dir, std::chrono::seconds(1'209'600));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
}

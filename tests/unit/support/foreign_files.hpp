// Files beside the application that another account put there: a folder
// every account may write in and that keeps its entries to their owners (a
// sticky folder, as a temporary folder the application was unpacked into),
// with a file put in it by the account "nobody". A program that runs or
// loads such a file as its own runs another account's code.
//
// Putting a file as another account needs root (the CI runs the tests as
// root); without it `other_account` is false and the tests that need one
// skip those cases.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

class ForeignFolder {
 public:
  explicit ForeignFolder(const Sandbox& box, std::string_view name = "shared") : dir(box.mkdir(name)) {
    // The other account must reach the folder through the sandbox.
    ::chmod(box.root.c_str(), 0711);
    ::chmod(dir.c_str(), 01777);
  }

  const std::filesystem::path dir;
  const bool other_account = ::geteuid() == 0;

  // Writes `bytes` to `rel` below the folder (its folders made) as the
  // account nobody, executable by all; false when that cannot be done.
  bool put_as_other_account(std::string_view rel, std::string_view bytes) const {
    if (!other_account) return false;
    const std::string path = (dir / rel).string();
    process::RunOptions opts;
    opts.input = std::string(bytes);
    auto r = process::run(process::Command::argv("runuser",
                                                 {"-u", "nobody", "--", "sh", "-c",
                                                  "mkdir -p \"$(dirname \"$1\")\" && cat > \"$1\" && chmod 755 \"$1\"",
                                                  "sh", path}),
                          opts);
    return r && r->success();
  }
};

}  // namespace ondrel::testing

// A test's own surroundings: a private folder that is removed again, and
// environment variables that are put back. Tests never write elsewhere on
// the disk, nor leave the process environment changed for the next test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace ondrel::testing {

// The whole file, or "" when it cannot be read (a process's /proc file
// whose process ends while it is read fails with ESRCH: a stream's buffer
// would throw there).
inline std::string read_text(const std::filesystem::path& p) { return read_file_text(p).value_or(""); }

// A process's command line from /proc/<pid>/cmdline, "" when it cannot be
// read: a process can end while it is read, which fails the read (ESRCH).
inline std::string proc_cmdline(const std::filesystem::path& proc_dir) {
  std::string out;
  int fd = ::open((proc_dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The permission bits of the entry itself (a link is not followed); 0 when
// there is none.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Replaces the file with `text`, making its folder first.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Sets or unsets environment variables; each goes back to the value it had
// before its first change when the guard ends.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // No value unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
    if (!known) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh, empty folder of its own below the test temporary folder, under
// its canonical path (so that it compares equal with paths the code
// resolves) and short (unix socket paths below it must fit), removed with
// everything in it when the sandbox ends; environment changes made through
// it are put back then too.
class Sandbox {
 public:
  Sandbox() : root(make_root()) {}
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec) {
      // A test took the permissions away somewhere below.
      open_up(root);
      std::filesystem::remove_all(root, ec);
    }
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path root;

  std::filesystem::path path(std::string_view rel) const { return root / rel; }
  // Makes the folder (and those above it); answers its path.
  std::filesystem::path mkdir(std::string_view rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  // Writes the file (making its folder); answers its path.
  std::filesystem::path write(std::string_view rel, std::string_view text) const {
    write_text(path(rel), text);
    return path(rel);
  }
  std::string read(std::string_view rel) const { return read_text(path(rel)); }

  // Sets (no value: unsets) an environment variable until the sandbox ends.
  void set_env(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

 private:
  static std::filesystem::path make_root() {
    std::string tmpl = (std::filesystem::canonical(::testing::TempDir()) / "ondrel-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      throw std::filesystem::filesystem_error("no test folder", tmpl, std::error_code(errno, std::generic_category()));
    return tmpl;
  }
  static void open_up(const std::filesystem::path& dir) {
    std::error_code ec, kind;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(kind) && !it->is_symlink(kind)) open_up(it->path());
  }

  EnvGuard env_;
};

}  // namespace ondrel::testing

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

std::string new_random_token() {
  if (sodium_init() < 0) std::abort();
  unsigned char buf[16];
  randombytes_buf(buf, sizeof buf);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, buf, sizeof buf);
  return hex;
}

std::expected<void, Failure> write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                  const std::optional<std::filesystem::path>& keep_mode_of) {
  // A hidden name of its own beside the target: writers never share one.
  const std::string file_name = target.filename().string();
  const std::string name = file_name.empty() || !text::is_valid_utf8(file_name) ? "f" : file_name;
  const std::filesystem::path temp = target.parent_path() / ("." + name + ".cloud-" + new_random_token());
  auto os_error = [](int err) { return system_failure(err, os_error_text(err)); };
  std::optional<mode_t> mode;
  if (keep_mode_of) {
    struct stat st{};
    if (::stat(keep_mode_of->c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  AtomicWriteOptions opts;
  opts.mode = 0666;
  opts.sync_file = false;
  opts.temp_suffix = "";
  if (auto written = write_file_atomic_errno(temp, bytes, opts); !written)
    return std::unexpected(os_error(written.error()));
  // The kept mode exactly (the umask only narrows a new file); one that
  // cannot be taken over leaves the new file as it was made.
  if (mode) (void)::chmod(temp.c_str(), *mode);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

}  // namespace ondrel

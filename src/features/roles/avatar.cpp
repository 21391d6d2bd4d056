#include "features/roles/avatar.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app_api/app_state.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

namespace ondrel {

namespace {

// The picture goes into avatar.png itself, made or emptied first. A link
// at the name is not followed (the data folder's files never are), and a
// pipe there cannot hold the call.
std::expected<void, Failure> write_picture(const std::filesystem::path& path, std::string_view bytes) {
  auto failed = [] { return std::unexpected(Failure(std::system_category().message(errno))); };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return failed();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return failed();
  return {};
}

}  // namespace

std::optional<std::string> load_avatar_base64(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto read = read_file_bounded(data_dir / "avatar.png", kAvatarMax);
  if (!read || !*read) return std::nullopt;
  const std::string& bytes = **read;
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::expected<void, Failure> save_avatar_base64(const std::filesystem::path& data_dir,
                                                const std::optional<std::string>& data) {
  if (data_dir.empty()) return std::unexpected("no app data dir");
  const auto path = data_dir / "avatar.png";
  if (!data) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // none stored is the same outcome
    return {};
  }
  std::string bytes(data->size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), data->data(), data->size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != data->data() + data->size())
    return std::unexpected("The picture is not valid base64.");
  if (len > kAvatarSaveMax) return std::unexpected("The picture is larger than 4 MB");
  bytes.resize(len);
  return write_picture(path, bytes);
}

}  // namespace ondrel

#include "features/roles/avatar.hpp"

#include <sodium.h>

#include "app/app_state.hpp"
#include "base/files.hpp"

namespace ondrel {

std::optional<std::string> load_avatar_base64(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto read = read_file_bounded(data_dir / "avatar.png", kAvatarMax);
  if (!read || !*read) return std::nullopt;
  const std::string& bytes = **read;
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace ondrel

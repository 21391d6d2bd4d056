/*
 * Answers the load_avatar command with avatar.png from the data folder as base64 text, or null
 * when it cannot be read.
 */
#include "avatar.hpp"

#include <sodium.h>

#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "platform/file_text.hpp"

namespace ondrel {

std::optional<std::string> load_avatar_base64(const std::filesystem::path& data_dir) {
  // With an empty folder the path would be a bare "avatar.png", looked up in the working
  // directory.
  if (data_dir.empty()) return std::nullopt;
  auto read = read_file_text(data_dir / "avatar.png");
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length sodium gives includes its closing zero: 3 bytes need 5, four characters and the
  // zero.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

void register_avatar_commands(Dispatcher& d) {
  d.sync("load_avatar", {}, [](AppState& s) -> Answer {
    auto b64 = load_avatar_base64(s.data_dir);
    return b64 ? Json(std::move(*b64)) : Json(nullptr);
  });
}

}  // namespace ondrel

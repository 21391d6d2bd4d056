/*
 * Moves one picture between avatar.png and base64 text. Loading reads the file with a size limit
 * and encodes it with libsodium; saving decodes with a strict decoder of its own, whose messages
 * name the bad byte and its offset, and then overwrites the file. Nothing is cached, so each call
 * works on the file as it is at that moment.
 */
#include "features/roles/avatar.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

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
  // With O_NONBLOCK, opening a pipe that has no reader fails at once instead of waiting, and
  // O_NOFOLLOW makes a link at the name an error.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return failed();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    // A write may take only part of the bytes, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Some write errors surface only at close, so its result counts. release() gives up ownership
  // first, or the descriptor would be closed twice.
  if (::close(fd.release()) != 0) return failed();
  return {};
}

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding, canonical only: the bytes, or what is
// wrong with the text and where.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  std::vector<int> values(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    values[i] = sextet(static_cast<unsigned char>(body[i]));
    if (values[i] < 0)
      return std::unexpected("Invalid byte " + std::to_string(static_cast<unsigned char>(body[i])) + " at offset " +
                             std::to_string(i) + ".");
  }
  // One letter left over holds 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  // Six letters need two "=", seven need one and eight need none; the outer % 4 turns the 4 of a
  // full group into 0.
  if (pad != (4 - body.size() % 4) % 4) return std::unexpected(std::string("Invalid padding."));
  // The last letter of a short group may not carry bits past the data.
  const int spare = body.size() % 4 == 2 ? 0x0F : body.size() % 4 == 3 ? 0x03 : 0;
  // "QQ==" passes, since Q is 16 and its low four bits are zero. "QR==" is refused at offset 1,
  // since R is 17 and 17 & 0x0F is 1. A non-zero spare also means values is not empty.
  if (spare && (values.back() & spare))
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body.back())) +
                           " at offset " + std::to_string(body.size() - 1) + ".");
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  // For "TWFu", T (19) and W (22) make 1238 in 12 bits; shifting right by 4 gives 77, "M", and 4
  // bits wait for the next letter. Bits already used stay above and are masked off.
  uint32_t acc = 0;
  int bits = 0;
  for (const int v : values) {
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> load_avatar_base64(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto read = read_file_bounded(data_dir / "avatar.png", kAvatarMax);
  if (!read || !*read) return std::nullopt;
  const std::string& bytes = **read;
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length includes the terminating zero: three bytes need 5 here and end as 4.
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
  // An empty string is not the same as none: it decodes to no bytes and leaves an empty
  // avatar.png.
  if (!data) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // none stored is the same outcome
    return {};
  }
  // Decoding and the size check come before write_picture because opening the file there already
  // empties the stored picture.
  auto bytes = decode_base64(*data);
  if (!bytes) return std::unexpected(Failure(std::move(bytes.error())));
  if (bytes->size() > kAvatarSaveMax) return std::unexpected("The picture is larger than 4 MB");
  return write_picture(path, *bytes);
}

}  // namespace ondrel

#include "features/stores/keys_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/places.hpp"
#include "base/files.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

const std::string kTooLarge = "It is larger than 64 KB.";

std::string sys(int err) { return std::strerror(err); }

}  // namespace

fs::path keys_file_path() { return app_data_dir() / "keys.json"; }

std::expected<void, std::string> move_damaged_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".damaged";
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(sys(errno));
  std::fprintf(stderr, "%s could not be read and was moved aside as %s\n", path.c_str(), aside.c_str());
  return {};
}

std::expected<Json, std::string> keys_file_load_at(const fs::path& path) {
  auto answer = [&](std::string text) {
    Json j = Json::object();
    j["path"] = process::utf8_lossy(path.string());
    j["text"] = std::move(text);
    return j;
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return answer("");
    return std::unexpected(sys(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("It is not a file."));
  if (st.st_size > static_cast<off_t>(kKeysFileMax)) return std::unexpected(kTooLarge);
  std::string text;
  char buf[16384];
  while (text.size() <= kKeysFileMax) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kKeysFileMax + 1 - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kKeysFileMax) return std::unexpected(kTooLarge);
  fd.reset();
  const bool utf8 = text::is_valid_utf8(text);
  if (!utf8 || (!text::trim(text).empty() && !json::parse(text))) {
    // Keep the person's file out of the way of the next save.
    if (auto moved = move_damaged_aside(path); !moved)
      return std::unexpected("keys.json could not be read and could not be moved aside (" + moved.error() + ").");
    if (!utf8) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return answer("");
  }
  return answer(std::move(text));
}

std::expected<void, std::string> keys_file_save_at(const fs::path& path, const std::string& json) {
  if (json.size() > kKeysFileMax) return std::unexpected(std::string("keys.json would be larger than 64 KB."));
  auto parsed = json::parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object() || !parsed->contains("keys") || !(*parsed)["keys"].is_object())
    return std::unexpected(std::string("keys.json needs a \"keys\" object."));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // A folder that cannot be flushed after the rename is only logged: the new
  // file is already in place.
  return write_file_atomic(path, json, {.mode = 0600, .sync_file = true, .sync_folder = true});
}

}  // namespace ondrel
